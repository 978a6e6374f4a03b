// Timestamps: a system-clock time point and a validity flag. Parses RFC 822, ISO 8601 and ISO 8601
// basic texts (locale-independent, 100 bytes at most), prints them with strftime in the C locale.
// A text with an explicit numeric zone offset ("+01:00", "+0100") is converted with that offset;
// "Z", "GMT", "UTC" and zero offsets are UTC; other zones are read as local time with a warning.
// No shared state; a single object is not guarded against concurrent modification.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace Tav {
namespace Utils {

enum class DateFormat {
  RFC822 = 0,          // "Sun, 06 Nov 1994 08:49:37 GMT"
  ISO_8601 = 1,        // "1994-11-06T08:49:37Z"
  ISO_8601_BASIC = 2,  // "19941106T084937Z"
  AUTO_DETECT = 3,
};

enum class Month {
  January = 0,
  February,
  March,
  April,
  May,
  June,
  July,
  August,
  September,
  October,
  November,
  December
};
enum class DayOfWeek { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

class DateTime {
 public:
  DateTime();
  DateTime(const std::chrono::system_clock::time_point& timepointToAssign);
  // Milliseconds since the epoch.
  DateTime(int64_t millisSinceEpoch);
  // Seconds since the epoch (milliseconds truncated toward zero).
  DateTime(double epoch_millis);
  DateTime(const std::string& timestamp, DateFormat format);
  DateTime(const char* timestamp, DateFormat format);

  bool operator==(const DateTime& other) const;
  bool operator<(const DateTime& other) const;
  bool operator>(const DateTime& other) const;
  bool operator!=(const DateTime& other) const;
  bool operator<=(const DateTime& other) const;
  bool operator>=(const DateTime& other) const;

  DateTime operator+(const std::chrono::milliseconds& a) const;
  DateTime operator-(const std::chrono::milliseconds& a) const;
  std::chrono::milliseconds operator-(const DateTime& other) const;

  DateTime& operator=(double secondsSinceEpoch);
  DateTime& operator=(int64_t millisSinceEpoch);
  DateTime& operator=(const std::chrono::system_clock::time_point& timepointToAssign);
  // Parses with AUTO_DETECT.
  DateTime& operator=(const std::string& timestamp);

  bool WasParseSuccessful() const { return m_valid; }

  std::string ToLocalTimeString(DateFormat format) const;
  std::string ToLocalTimeString(const char* formatStr) const;
  std::string ToGmtString(DateFormat format) const;
  std::string ToGmtString(const char* formatStr) const;

  double SecondsWithMSPrecision() const;
  int64_t Seconds() const;
  int64_t Millis() const;
  std::chrono::system_clock::time_point UnderlyingTimestamp() const;

  int GetYear(bool localTime = false) const;
  Month GetMonth(bool localTime = false) const;
  int GetDay(bool localTime = false) const;
  DayOfWeek GetDayOfWeek(bool localTime = false) const;
  int GetHour(bool localTime = false) const;
  int GetMinute(bool localTime = false) const;
  int GetSecond(bool localTime = false) const;
  bool IsDST(bool localTime = false) const;
  tm GetTimeStruct(bool localTime) const;
  tm ConvertTimestampToLocalTimeStruct() const;
  tm ConvertTimestampToGmtStruct() const;

  static DateTime Now();
  static int64_t CurrentTimeMillis();
  static std::string CalculateLocalTimestampAsString(const char* formatStr);
  static std::string CalculateGmtTimestampAsString(const char* formatStr);
  // "YYYY-MM-DD HH:MM:SS.mmm" in UTC.
  static std::string CalculateGmtTimeWithMsPrecision();
  static int CalculateCurrentHour();
  static double ComputeCurrentTimestampInCorvaneFormat();
  static std::chrono::milliseconds Diff(const DateTime& a, const DateTime& b);

 private:
  void ConvertTimestampStringToTimePoint(const char* timestamp, DateFormat format);
  int64_t Micros() const;

  std::chrono::system_clock::time_point m_time;
  bool m_valid;
};

}  // namespace Utils
}  // namespace Tav
