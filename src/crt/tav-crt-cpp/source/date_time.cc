/*
 * Wraps the library's date-time struct in a value type that converts from clocks, numbers and
 * text. Shifting by a duration goes through milliseconds since the epoch, while comparisons and
 * differences use the library's diff call. The m_good flag records whether the last text parse
 * succeeded; building or assigning from a number or a time point sets it to true.
 */
#include <tav/crt/date_time.h>

#include <cmath>

namespace Tav {
namespace Crt {

DateTime::DateTime() noexcept : m_good(true) {
    tav_date_time_init_epoch_millis(&m_date_time, 0);
}

// Integer division drops what is below a millisecond: 1,234,567 microseconds become 1234 ms. The
// unsigned cast expects a time at or after the epoch.
DateTime::DateTime(const std::chrono::system_clock::time_point &timepoint) noexcept : m_good(true) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timepoint.time_since_epoch()).count();
    tav_date_time_init_epoch_millis(&m_date_time, static_cast<uint64_t>(micros / 1000));
}

DateTime::DateTime(uint64_t millisSinceEpoch) noexcept : m_good(true) {
    tav_date_time_init_epoch_millis(&m_date_time, millisSinceEpoch);
}

// The value is interpreted as seconds, whereas the uint64_t overload takes milliseconds. The
// argument's type therefore changes the meaning: 2.0 is two seconds, uint64_t 2 is two
// milliseconds.
DateTime::DateTime(double epoch_millis) noexcept : m_good(true) {
    tav_date_time_init_epoch_secs(&m_date_time, epoch_millis);
}

// Parses text in the given format. A failure isn't thrown but recorded in m_good, so check that
// before using the value.
DateTime::DateTime(const char *timestamp, DateFormat format) noexcept {
    ByteBuf text = tav_byte_buf_from_c_str(timestamp);
    m_good = tav_date_time_init_from_str(&m_date_time, &text, static_cast<tav_date_format>(format)) == 0;
}

// Equality and ordering all come from the sign of the same diff call, so the six operators agree
// with each other.
bool DateTime::operator==(const DateTime &other) const noexcept {
    return tav_date_time_diff(&m_date_time, &other.m_date_time) == 0;
}

bool DateTime::operator<(const DateTime &other) const noexcept {
    return tav_date_time_diff(&m_date_time, &other.m_date_time) < 0;
}

bool DateTime::operator>(const DateTime &other) const noexcept {
    return tav_date_time_diff(&m_date_time, &other.m_date_time) > 0;
}

bool DateTime::operator!=(const DateTime &other) const noexcept {
    return !(*this == other);
}

bool DateTime::operator<=(const DateTime &other) const noexcept {
    return tav_date_time_diff(&m_date_time, &other.m_date_time) <= 0;
}

bool DateTime::operator>=(const DateTime &other) const noexcept {
    return tav_date_time_diff(&m_date_time, &other.m_date_time) >= 0;
}

// Adds in signed arithmetic so that a negative duration works: 5000 ms plus -2000 ms gives 3000
// ms. A sum below zero would wrap to a huge value when cast back to unsigned.
DateTime DateTime::operator+(const std::chrono::milliseconds &a) const noexcept {
    return DateTime(static_cast<uint64_t>(static_cast<int64_t>(Millis()) + a.count()));
}

DateTime DateTime::operator-(const std::chrono::milliseconds &a) const noexcept {
    return DateTime(static_cast<uint64_t>(static_cast<int64_t>(Millis()) - a.count()));
}

DateTime &DateTime::operator=(double secondsSinceEpoch) noexcept {
    tav_date_time_init_epoch_secs(&m_date_time, secondsSinceEpoch);
    // Clears the mark of an earlier failed parse, since the object now holds a valid time again.
    m_good = true;
    return *this;
}

DateTime &DateTime::operator=(uint64_t millisSinceEpoch) noexcept {
    tav_date_time_init_epoch_millis(&m_date_time, millisSinceEpoch);
    m_good = true;
    return *this;
}

DateTime &DateTime::operator=(const std::chrono::system_clock::time_point &timepoint) noexcept {
    *this = DateTime(timepoint);
    return *this;
}

// Guesses the format from the text. The assigned temporary brings its m_good along, so a bad
// string marks this object as failed.
DateTime &DateTime::operator=(const char *timestamp) noexcept {
    *this = DateTime(timestamp, DateFormat::AutoDetect);
    return *this;
}

// Reads the library's current error, not one stored in this object. Call it straight after the
// failure, before another library call can replace the value.
int DateTime::GetLastError() const noexcept {
    return tav_last_error();
}

// Returns false if the library could not write the text into outputBuf, which the caller supplies.
bool DateTime::ToLocalTimeString(DateFormat format, ByteBuf &outputBuf) const noexcept {
    return tav_date_time_to_local_time_str(&m_date_time, static_cast<tav_date_format>(format), &outputBuf) == 0;
}

bool DateTime::ToGmtString(DateFormat format, ByteBuf &outputBuf) const noexcept {
    return tav_date_time_to_utc_time_str(&m_date_time, static_cast<tav_date_format>(format), &outputBuf) == 0;
}

double DateTime::SecondsWithMSPrecision() const noexcept {
    return tav_date_time_as_epoch_secs(&m_date_time);
}

uint64_t DateTime::Millis() const noexcept {
    return tav_date_time_as_millis(&m_date_time);
}

// Goes through time_t and so has whole-second resolution; use Millis when the fraction matters.
std::chrono::system_clock::time_point DateTime::UnderlyingTimestamp() const noexcept {
    return std::chrono::system_clock::from_time_t(static_cast<time_t>(m_date_time.timestamp));
}

uint16_t DateTime::GetYear(bool localTime) const noexcept {
    return tav_date_time_year(&m_date_time, localTime);
}

Month DateTime::GetMonth(bool localTime) const noexcept {
    return static_cast<Month>(tav_date_time_month(&m_date_time, localTime));
}

uint8_t DateTime::GetDay(bool localTime) const noexcept {
    return tav_date_time_month_day(&m_date_time, localTime);
}

DayOfWeek DateTime::GetDayOfWeek(bool localTime) const noexcept {
    return static_cast<DayOfWeek>(tav_date_time_day_of_week(&m_date_time, localTime));
}

uint8_t DateTime::GetHour(bool localTime) const noexcept {
    return tav_date_time_hour(&m_date_time, localTime);
}

uint8_t DateTime::GetMinute(bool localTime) const noexcept {
    return tav_date_time_minute(&m_date_time, localTime);
}

uint8_t DateTime::GetSecond(bool localTime) const noexcept {
    return tav_date_time_second(&m_date_time, localTime);
}

bool DateTime::IsDST(bool localTime) const noexcept {
    return tav_date_time_dst(&m_date_time, localTime);
}

DateTime DateTime::Now() noexcept {
    DateTime now;
    tav_date_time_init_now(&now.m_date_time);
    return now;
}

// Scales the library's difference by 1000 to get milliseconds, so a diff of 2 becomes 2000 ms. It
// is negative when other is the later time.
std::chrono::milliseconds DateTime::operator-(const DateTime &other) const noexcept {
    return std::chrono::milliseconds(tav_date_time_diff(&m_date_time, &other.m_date_time) * 1000);
}

} // namespace Crt
} // namespace Tav
