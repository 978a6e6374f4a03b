#pragma once
/*
 * A date and time over the runtime's date-time record: built from milliseconds, seconds, a system
 * clock time point or text, compared by whole seconds, formatted into byte buffers.
 *
 * A value is a plain copyable record and never throws. Parsing failures leave the value not good
 * (operator bool false); formatting failures answer false with the thread's last error set
 * (TAV_ERROR_INVALID_ARGUMENT for the detect format, TAV_ERROR_SHORT_BUFFER when the text does not fit).
 */
#include <tav/common/date_time.h>
#include <tav/crt/types.h>

#include <chrono>

namespace Tav {
namespace Crt {

enum class DateFormat {
    RFC822 = TAV_DATE_FORMAT_RFC822,
    ISO_8601 = TAV_DATE_FORMAT_ISO_8601,
    ISO_8601_BASIC = TAV_DATE_FORMAT_ISO_8601_BASIC,
    AutoDetect = TAV_DATE_FORMAT_AUTO_DETECT,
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
    December,
};

enum class DayOfWeek { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

class DateTime final {
  public:
    /* The epoch. */
    DateTime() noexcept;
    /* Milliseconds are the time point's microseconds / 1000, truncated. */
    DateTime(const std::chrono::system_clock::time_point &timepoint) noexcept;
    DateTime(uint64_t millisSinceEpoch) noexcept;
    /* The fraction becomes milliseconds, rounded half away from zero. */
    DateTime(double epoch_millis) noexcept;
    /* Parses the text; good() tells whether it was understood. */
    DateTime(const char *timestamp, DateFormat format) noexcept;

    bool operator==(const DateTime &other) const noexcept;
    bool operator<(const DateTime &other) const noexcept;
    bool operator>(const DateTime &other) const noexcept;
    bool operator!=(const DateTime &other) const noexcept;
    bool operator<=(const DateTime &other) const noexcept;
    bool operator>=(const DateTime &other) const noexcept;

    DateTime operator+(const std::chrono::milliseconds &a) const noexcept;
    DateTime operator-(const std::chrono::milliseconds &a) const noexcept;

    DateTime &operator=(double secondsSinceEpoch) noexcept;
    DateTime &operator=(uint64_t millisSinceEpoch) noexcept;
    DateTime &operator=(const std::chrono::system_clock::time_point &timepoint) noexcept;
    /* Parses with format detection. */
    DateTime &operator=(const char *timestamp) noexcept;

    explicit operator bool() const noexcept { return m_good; }
    int GetLastError() const noexcept;

    bool ToLocalTimeString(DateFormat format, ByteBuf &outputBuf) const noexcept;
    bool ToGmtString(DateFormat format, ByteBuf &outputBuf) const noexcept;

    double SecondsWithMSPrecision() const noexcept;
    uint64_t Millis() const noexcept;
    /* Whole seconds, milliseconds dropped. */
    std::chrono::system_clock::time_point UnderlyingTimestamp() const noexcept;

    uint16_t GetYear(bool localTime = false) const noexcept;
    Month GetMonth(bool localTime = false) const noexcept;
    uint8_t GetDay(bool localTime = false) const noexcept;
    DayOfWeek GetDayOfWeek(bool localTime = false) const noexcept;
    uint8_t GetHour(bool localTime = false) const noexcept;
    uint8_t GetMinute(bool localTime = false) const noexcept;
    uint8_t GetSecond(bool localTime = false) const noexcept;
    bool IsDST(bool localTime = false) const noexcept;

    static DateTime Now() noexcept;

    /* (this - other) in whole seconds, times 1000. */
    std::chrono::milliseconds operator-(const DateTime &other) const noexcept;

  private:
    tav_date_time m_date_time;
    bool m_good;
};

} // namespace Crt
} // namespace Tav
