/*
 * Turns date text into a point on the system clock and turns such points back into text, calendar
 * fields and counts since the epoch. Parsing runs character-by-character state machines that fill
 * a tm and a zone text; ConvertTimestampStringToTimePoint then makes UTC seconds of them, applies
 * the offset and checks the clock's range. A DateTime holds the resulting instant and a valid
 * flag, which a failed parse clears. Output goes the other way: GetTimeStruct splits the whole
 * seconds into a tm, which the getters and Format read.
 */
#include <tav/core/utils/date_time.h>

#include <locale.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <tav/core/platform/time.h>
#include <tav/core/utils/ascii.h>
#include <tav/core/utils/c_locale.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Utils {

namespace {

const char kTag[] = "DateTime";
const size_t kMaxLength = 100;
// Fields are accumulated only below this, so that one more digit still fits an int.
const int kMaxFieldValue = 100000000;

// Ignores ASCII case and stops at the first difference, so a terminator in a shorter name
// mismatches the table's letter and nothing behind it is read.
bool Equals3(const char* a, const char* b) {
  for (int i = 0; i < 3; ++i) {
    if (Ascii::ToLower(a[i]) != Ascii::ToLower(b[i])) return false;
  }
  return true;
}

// The index doubles as the tm value, because both tables below are in tm order from 0: "oct" gives
// 9 for tm_mon, "Sun" gives 0 for tm_wday. No match gives -1.
int IndexOf3(const char* name, const char* const* table, int count) {
  for (int i = 0; i < count; ++i) {
    if (Equals3(name, table[i])) return i;
  }
  return -1;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Adds a digit to a field that has fewer than `width` digits so far.
bool TakeDigit(char c, int width, int& value, int& digits) {
  // A digit beyond the width returns false just as a separator does, and the caller's separator
  // test then rejects it: the fifth digit of "20021" ends in an error. The caller resets value and
  // digits between fields.
  if (!Ascii::IsDigit(c) || digits >= width) return false;
  value = value * 10 + (c - '0');
  ++digits;
  return true;
}

// Holds what the three parsers share: the text, the tm being filled, the zone characters and the
// current state. An object is good for one Parse, which continues from the state the constructor
// left. The text is not copied, so it must outlive the parser.
class DateParser {
 public:
  explicit DateParser(const char* toParse) : m_toParse(toParse) {
    m_parsedTimestamp = Time::CreateZeroedTm();
    // AddZone finds the end of the zone with strlen, which works only while the unused bytes are
    // zero.
    memset(m_tz, 0, sizeof(m_tz));
  }
  // Parsers are deleted through a pointer to this base, so the destructor has to be virtual.
  virtual ~DateParser() = default;
  virtual void Parse() = 0;

  bool WasParseSuccessful() const { return !m_error; }
  tm& GetParsedTimestamp() { return m_parsedTimestamp; }
  bool ShouldIParseThisAsUTC() const { return m_utcAssumed; }
  const char* ZoneText() const { return m_tz; }

 protected:
  bool TooLong() {
    const size_t length = strlen(m_toParse);
    if (length > kMaxLength) {
      TAV_LOGSTREAM_WARN(kTag, "Incoming String to parse too long with length: " << length);
      m_error = true;
      return true;
    }
    return false;
  }
  // Appends a zone character; false when the zone is already full.
  bool AddZone(char c, size_t max) {
    size_t length = strlen(m_tz);
    // Callers pass 5 or 6, so the last of the seven bytes stays zero and ends the string.
    if (length >= max) return false;
    m_tz[length] = c;
    return true;
  }

  // Field numbers for StoreField, in calendar order.
  enum Field { kYear, kMonth, kDay, kHour, kMinute, kSecond };
  // Stores a finished field: the year as written, the month from 1, the rest as they are.
  void StoreField(int field, int value) {
    switch (field) {
      // A tm counts years from 1900 and months from 0: 2002 is stored as 102, and month 10 as 9.
      case kYear: m_parsedTimestamp.tm_year = value - 1900; break;
      case kMonth: m_parsedTimestamp.tm_mon = value - 1; break;
      case kDay: m_parsedTimestamp.tm_mday = value; break;
      case kHour: m_parsedTimestamp.tm_hour = value; break;
      case kMinute: m_parsedTimestamp.tm_min = value; break;
      case kSecond: m_parsedTimestamp.tm_sec = value; break;
    }
  }

  // The ISO forms: the zone begins with "Z", "+" or "-" and takes state 7; after its first character
  // come digits and ":" up to the zone's size.
  static bool IsNumericZoneStart(char c) { return c == 'Z' || c == '+' || c == '-'; }
  // The zone is still empty here, so its first character fits. Both ISO parsers must keep 7 as the
  // number of their zone state, since this jumps there directly.
  void StartNumericZone(char c) {
    AddZone(c, 6);
    m_state = 7;
  }
  void ReadNumericZone(char c) {
    // "+02:00" fills all six places; a seventh character is an error.
    if (!((Ascii::IsDigit(c) || c == ':') && AddZone(c, 6))) m_error = true;
  }

  bool m_error = false;
  const char* m_toParse;
  tm m_parsedTimestamp;
  // Starts as true, so an RFC822 text that ends with the space after its seconds, with no zone, is
  // read as UTC.
  bool m_utcAssumed = true;
  char m_tz[7];
  int m_state = 0;
};

// Reads texts such as "Wed, 02 Oct 2002 08:05:09 GMT". The space or comma behind each part both
// closes it and moves the state on, so the zone state is reached only after a space behind the
// seconds. The day name has to be a known one but is not compared with the date.
class RFC822DateParser : public DateParser {
 public:
  using DateParser::DateParser;
  void Parse() override {
    if (TooLong()) return;
    char name[4] = {0};
    int letters = 0;
    int digits = 0;
    int value = 0;
    for (const char* p = m_toParse; *p != '\0' && !m_error; ++p) {
      const char c = *p;
      switch (m_state) {
        case 0:  // day name
          if (Ascii::IsAlpha(c)) {
            // Only three letters are kept while letters goes on counting, so "Wednesday" is
            // matched as "Wed" and the array keeps its final terminator.
            if (letters < 3) name[letters] = c;
            ++letters;
          } else if (c == ',' && letters >= 3 && IndexOf3(name, kDays, 7) >= 0) {
            m_parsedTimestamp.tm_wday = IndexOf3(name, kDays, 7);
            m_state = 1;
          } else {
            m_error = true;
          }
          break;
        case 1:
          if (Ascii::IsSpace(c)) {
            m_state = 2;
            value = 0;
            digits = 0;
          } else {
            m_error = true;
          }
          break;
        case 2:  // day of month: any number of digits, but a value past any calendar is refused
          // The largest value let through is 99999999, which one more digit turns into 999999999
          // at most, still below the int limit of 2147483647.
          if (Ascii::IsDigit(c) && value < kMaxFieldValue) {
            value = value * 10 + (c - '0');
            ++digits;
          } else if (Ascii::IsSpace(c)) {
            StoreField(kDay, value);
            m_state = 3;
            // Starting the count again lets the month's first three letters overwrite the day
            // name; the test for three letters keeps leftovers of it from being matched.
            letters = 0;
          } else {
            m_error = true;
          }
          break;
        case 3:  // month name
          if (Ascii::IsAlpha(c)) {
            if (letters < 3) name[letters] = c;
            ++letters;
          } else if (Ascii::IsSpace(c) && letters >= 3 && IndexOf3(name, kMonths, 12) >= 0) {
            // The table index already counts from 0. StoreField would subtract 1 a second time.
            m_parsedTimestamp.tm_mon = IndexOf3(name, kMonths, 12);
            m_state = 4;
            value = 0;
            digits = 0;
          } else {
            m_error = true;
          }
          break;
        case 4:  // year
          if (TakeDigit(c, 4, value, digits)) break;
          if (Ascii::IsSpace(c) && (digits == 4 || digits == 2)) {
            // Two digits are taken as a year of this century: "02" becomes 2002. One or three
            // digits are refused by the test above.
            StoreField(kYear, digits == 2 ? 2000 + value : value);
            m_state = 5;
            value = 0;
            digits = 0;
          } else {
            m_error = true;
          }
          break;
        case 5:
        case 6:
        case 7: {  // hour, minute, second
          // Hour and minute must end with ":" and the second with a space, so the same code serves
          // three states and only the closing character differs.
          const bool last = m_state == 7;
          if (TakeDigit(c, 2, value, digits)) break;
          if (digits == 2 && ((!last && c == ':') || (last && Ascii::IsSpace(c)))) {
            // States 5, 6 and 7 map to kHour, kMinute and kSecond, which are consecutive in the
            // enum; reordering either numbering breaks this.
            StoreField(kHour + (m_state - 5), value);
            ++m_state;
            value = 0;
            digits = 0;
          } else {
            m_error = true;
          }
          break;
        }
        case 8:  // zone
          // Five places are enough for "+0200". A colon is not accepted in this format.
          if (!((Ascii::IsAlpha(c) || Ascii::IsDigit(c) || c == '+' || c == '-') && AddZone(c, 5))) m_error = true;
          break;
        default: m_error = true;
      }
    }
    // Text that stops early, even directly after the seconds, has not reached the zone state and
    // is refused.
    if (!m_error && m_state != 8) m_error = true;
    if (m_error) return;
    const size_t zoneLength = strlen(m_tz);
    if (zoneLength > 0) {
      // With a zone present UTC has to be proven by the tests below; otherwise the zone text is
      // left for ParseZoneOffset to evaluate.
      m_utcAssumed = false;
      if (zoneLength >= 3 && (Equals3(m_tz, "GMT") || Equals3(m_tz, "UTC") || Equals3(m_tz, "UCT")) &&
          zoneLength == 3) {
        m_utcAssumed = true;
      } else if (zoneLength >= 3 && m_tz[0] == 'Z') {
        m_utcAssumed = true;
      } else if (zoneLength >= 4 && (m_tz[0] == '+' || m_tz[0] == '-') && m_tz[1] == '0' && m_tz[2] == '0' &&
                 m_tz[3] == '0') {
        m_utcAssumed = true;
      }
    }
  }
};

// Reads texts such as "2002-10-02T08:05:09.123+02:00". A zone is required: the text must end in
// state 7, and only the exact spellings "Z" and "+00:00" count as UTC here. Other zones are passed
// on as text.
class ISO_8601DateParser : public DateParser {
 public:
  using DateParser::DateParser;
  void Parse() override {
    if (TooLong()) return;
    int digits = 0;
    int value = 0;
    for (const char* p = m_toParse; *p != '\0' && !m_error; ++p) {
      const char c = *p;
      switch (m_state) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: {
          // Both tables are indexed by the state, so their entries must stay in the order year,
          // month, day, hour, minute.
          static const int kWidth[] = {4, 2, 2, 2, 2};
          static const char kSeparator[] = {'-', '-', 'T', ':', ':'};
          // The state numbers 0 to 4 are the field numbers year to minute.
          if (TakeDigit(c, kWidth[m_state], value, digits)) break;
          // The full width is required, so "2002-1-" fails at the second dash with one digit where
          // two are due.
          if (c == kSeparator[m_state] && digits == kWidth[m_state]) {
            StoreField(m_state, value);
            ++m_state;
            value = 0;
            digits = 0;
          } else {
            m_error = true;
          }
          break;
        }
        case 5:  // second
          if (TakeDigit(c, 2, value, digits)) break;
          if (digits == 2 && c == '.') {
            StoreField(kSecond, value);
            m_state = 6;
            // From here on digits counts the places of the fraction. Nothing reads value again, so
            // it needs no reset.
            digits = 0;
          } else if (digits == 2 && IsNumericZoneStart(c)) {
            StoreField(kSecond, value);
            StartNumericZone(c);
          } else {
            m_error = true;
          }
          break;
        case 6:  // fraction, ignored
          // Three to nine places are accepted: ".123Z" passes, ".5Z" fails at the zone and a tenth
          // digit fails by itself. The digits are counted but not stored, so the result has whole
          // seconds.
          if (Ascii::IsDigit(c) && digits < 9) {
            ++digits;
          } else if (digits >= 3 && IsNumericZoneStart(c)) {
            StartNumericZone(c);
          } else {
            m_error = true;
          }
          break;
        case 7:  // zone
          ReadNumericZone(c);
          break;
        default: m_error = true;
      }
    }
    if (!m_error && m_state != 7) m_error = true;
    if (!m_error) m_utcAssumed = strcmp(m_tz, "Z") == 0 || strcmp(m_tz, "+00:00") == 0;
  }
};

// Reads the form without separators, such as "20021002T080509Z". With nothing between the fields,
// each one except the day closes on its last digit; the day waits for the "T" and therefore has a
// state of its own.
class ISO_8601BasicDateParser : public DateParser {
 public:
  using DateParser::DateParser;
  void Parse() override {
    if (TooLong()) return;
    int digits = 0;
    int value = 0;
    // States: 0 year(4) 1 month(2) 2 day(2,'T') 3 hour(2) 4 minute(2) 5 second(2) 6 fraction/zone 7 zone.
    for (const char* p = m_toParse; *p != '\0' && !m_error; ++p) {
      const char c = *p;
      switch (m_state) {
        case 0:
        case 1:
        case 3:
        case 4:
        case 5: {
          // The state numbers are the field numbers: year, month, hour, minute, second.
          const int width = m_state == 0 ? 4 : 2;
          if (!Ascii::IsDigit(c)) {
            m_error = true;
            break;
          }
          value = value * 10 + (c - '0');
          // In "200210..." the fourth digit stores year 2002 and the sixth stores month 10. The
          // digit count returns to 0 each time, which state 6 also relies on for its fraction.
          if (++digits == width) {
            StoreField(m_state, value);
            ++m_state;
            value = 0;
            digits = 0;
          }
          break;
        }
        case 2:  // day, then 'T'
          if (TakeDigit(c, 2, value, digits)) break;
          if (c == 'T' && digits == 2) {
            StoreField(kDay, value);
            m_state = 3;
            value = 0;
            digits = 0;
          } else {
            m_error = true;
          }
          break;
        case 6:  // zone right after the seconds, or after exactly 3 fraction digits
          // A fourth digit is still counted, but then the count is neither 0 nor 3, so the zone
          // character after it is refused.
          if (Ascii::IsDigit(c) && digits < 4) {
            ++digits;
          } else if ((digits == 0 || digits == 3) && IsNumericZoneStart(c)) {
            StartNumericZone(c);
          } else {
            m_error = true;
          }
          break;
        case 7: ReadNumericZone(c); break;
        default: m_error = true;
      }
    }
    if (!m_error && m_state != 7) m_error = true;
    // The colon form "+00:00" is not listed, yet it gives the same instant, because
    // ParseZoneOffset turns it into an offset of 0.
    if (!m_error) m_utcAssumed = strcmp(m_tz, "Z") == 0 || strcmp(m_tz, "+0000") == 0;
  }
};

// A numeric zone offset ("+HH", "+HHMM", "+HH:MM", sign required) in seconds east of UTC.
bool ParseZoneOffset(const char* zone, long* offsetSeconds) {
  // The sign decides whether this is an offset at all: names such as "EST" return false here and
  // leave offsetSeconds unwritten, as do the other failures.
  if (zone[0] != '+' && zone[0] != '-') return false;
  int digits[4];
  int count = 0;
  const char* p = zone + 1;
  for (; *p != '\0'; ++p) {
    if (Ascii::IsDigit(*p)) {
      // Guards the array, which has room for two hour digits and two minute digits.
      if (count == 4) return false;
      digits[count++] = *p - '0';
    } else if (*p == ':' && count == 2 && p[1] != '\0') {
      // A colon adds no digit. It is accepted only behind the two hour digits and with something
      // following, so "+05:" is refused.
      continue;
    } else {
      return false;
    }
  }
  if (count != 2 && count != 4) return false;
  const int hours = digits[0] * 10 + digits[1];
  const int minutes = count == 4 ? digits[2] * 10 + digits[3] : 0;
  if (hours > 23 || minutes > 59) return false;
  // "+0530" gives 5 * 3600 + 30 * 60 = 19800, and "-08:00" gives -28800.
  const long offset = hours * 3600L + minutes * 60L;
  *offsetSeconds = zone[0] == '-' ? -offset : offset;
  return true;
}

}  // namespace

DateTime::DateTime() : m_time(std::chrono::system_clock::time_point()), m_valid(true) {}

DateTime::DateTime(const std::chrono::system_clock::time_point& timepointToAssign)
    : m_time(timepointToAssign), m_valid(true) {}

DateTime::DateTime(int64_t millisSinceEpoch)
    : m_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(millisSinceEpoch))), m_valid(true) {}

// The value is in seconds, whatever the parameter is called: 1.5 is multiplied to 1500
// milliseconds. The cast cuts off anything finer than a millisecond.
DateTime::DateTime(double epoch_millis)
    : m_time(
          std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(epoch_millis * 1000)))),
      m_valid(true) {}

DateTime::DateTime(const std::string& timestamp, DateFormat format) : DateTime(timestamp.c_str(), format) {}

DateTime::DateTime(const char* timestamp, DateFormat format) : m_valid(true) {
  ConvertTimestampStringToTimePoint(timestamp, format);
}

// Tries the parser for the format, or all three in turn for AUTO_DETECT, and sets m_time only
// after each check has passed. On failure m_valid becomes false and m_time keeps its value.
void DateTime::ConvertTimestampStringToTimePoint(const char* timestamp, DateFormat format) {
  std::unique_ptr<DateParser> parser;
  // Each run replaces the previous parser, so every attempt starts from a fresh state, and
  // afterwards parser holds the one that succeeded. That is why the AUTO_DETECT chain must stop at
  // the first success.
  auto run = [&](int which) {
    if (which == 0) parser.reset(new RFC822DateParser(timestamp));
    if (which == 1) parser.reset(new ISO_8601DateParser(timestamp));
    if (which == 2) parser.reset(new ISO_8601BasicDateParser(timestamp));
    parser->Parse();
    return parser->WasParseSuccessful();
  };
  bool ok = false;
  switch (format) {
    case DateFormat::RFC822: ok = run(0); break;
    case DateFormat::ISO_8601: ok = run(1); break;
    case DateFormat::ISO_8601_BASIC: ok = run(2); break;
    case DateFormat::AUTO_DETECT: ok = run(0) || run(1) || run(2); break;
  }
  // A format outside the switch also ends here, before the parser pointer, still null in that
  // case, is used.
  if (!ok) {
    m_valid = false;
    return;
  }
  m_valid = true;
  tm& parsed = parser->GetParsedTimestamp();
  time_t seconds;
  long offset = 0;
  if (parser->ShouldIParseThisAsUTC()) {
    seconds = Time::TimeGM(&parsed);
  } else if (ParseZoneOffset(parser->ZoneText(), &offset)) {
    // The zone gives the offset from UTC: apply it, independent of the machine's own zone.
    seconds = Time::TimeGM(&parsed) - offset;
  } else {
    TAV_LOGSTREAM_WARN(kTag,
                       "Non-UTC timestamp detected. This is always a bug. Make the world a better place and fix "
                       "whatever sent you this timestamp: "
                           << timestamp);
    // Reached for a zone that is neither UTC nor a readable offset, such as "EST". mktime reads
    // the fields in the machine's own zone, so the result depends on where the program runs.
    seconds = mktime(&parsed);
  }
  // The clock counts in units finer than seconds over a narrower span than the calendar: an instant it
  // cannot hold is refused rather than wrapped around.
  using Clock = std::chrono::system_clock;
  // The casts round toward zero, so both limits lie inside the clock's range. With 64-bit
  // nanosecond ticks the upper one is 9223372036 seconds, in the year 2262.
  const auto maxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  const auto minSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
  // This has to come before the conversion below, which multiplies the seconds into clock ticks
  // and could overflow.
  if (seconds > maxSeconds || seconds < minSeconds) {
    m_valid = false;
    return;
  }
  m_time = Clock::time_point(std::chrono::seconds(seconds));
}

// The comparisons look at the instant alone; the valid flag takes no part in them.
bool DateTime::operator==(const DateTime& other) const { return m_time == other.m_time; }
bool DateTime::operator<(const DateTime& other) const { return m_time < other.m_time; }
bool DateTime::operator>(const DateTime& other) const { return m_time > other.m_time; }
bool DateTime::operator!=(const DateTime& other) const { return m_time != other.m_time; }
bool DateTime::operator<=(const DateTime& other) const { return m_time <= other.m_time; }
bool DateTime::operator>=(const DateTime& other) const { return m_time >= other.m_time; }

DateTime DateTime::operator+(const std::chrono::milliseconds& a) const { return DateTime(m_time + a); }
DateTime DateTime::operator-(const std::chrono::milliseconds& a) const { return DateTime(m_time - a); }
std::chrono::milliseconds DateTime::operator-(const DateTime& other) const { return Diff(*this, other); }

// A double means seconds while an int64_t means milliseconds, so the argument's type decides the
// scale: 2.0 is two seconds, int64_t 2 is two milliseconds.
DateTime& DateTime::operator=(double secondsSinceEpoch) {
  *this = DateTime(secondsSinceEpoch);
  return *this;
}
DateTime& DateTime::operator=(int64_t millisSinceEpoch) {
  *this = DateTime(millisSinceEpoch);
  return *this;
}
// Sets the flag as well, so an object left invalid by a failed parse becomes usable again.
DateTime& DateTime::operator=(const std::chrono::system_clock::time_point& timepointToAssign) {
  m_time = timepointToAssign;
  m_valid = true;
  return *this;
}
DateTime& DateTime::operator=(const std::string& timestamp) {
  *this = DateTime(timestamp, DateFormat::AUTO_DETECT);
  return *this;
}

// The common base for the numeric getters and Diff: they divide this count instead of the clock's
// own ticks, whose length depends on the platform.
int64_t DateTime::Micros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(m_time.time_since_epoch()).count();
}

// Microseconds survive in the fraction: 1500250 gives 1.50025.
double DateTime::SecondsWithMSPrecision() const { return static_cast<double>(Micros()) / 1000000.0; }
// Integer division drops the rest: 1500999 microseconds are 1 second here and 1500 milliseconds in
// Millis.
int64_t DateTime::Seconds() const { return Micros() / 1000000; }
int64_t DateTime::Millis() const { return Micros() / 1000; }
std::chrono::system_clock::time_point DateTime::UnderlyingTimestamp() const { return m_time; }

// Each getter below calls this anew and picks one field, so reading several fields repeats the
// split; ConvertTimestampToGmtStruct or its local counterpart yields them all at once.
tm DateTime::GetTimeStruct(bool localTime) const {
  tm t = Time::CreateZeroedTm();
  const time_t seconds = static_cast<time_t>(Seconds());
  if (localTime) {
    Time::LocalTime(&t, seconds);
  } else {
    Time::GMTime(&t, seconds);
  }
  return t;
}
tm DateTime::ConvertTimestampToLocalTimeStruct() const { return GetTimeStruct(true); }
tm DateTime::ConvertTimestampToGmtStruct() const { return GetTimeStruct(false); }

int DateTime::GetYear(bool localTime) const { return GetTimeStruct(localTime).tm_year + 1900; }
// The cast takes tm_mon as it is, counted from 0, so the Month enum must number its values the
// same way. GetDayOfWeek relies likewise on Sunday being 0.
Month DateTime::GetMonth(bool localTime) const { return static_cast<Month>(GetTimeStruct(localTime).tm_mon); }
int DateTime::GetDay(bool localTime) const { return GetTimeStruct(localTime).tm_mday; }
DayOfWeek DateTime::GetDayOfWeek(bool localTime) const {
  return static_cast<DayOfWeek>(GetTimeStruct(localTime).tm_wday);
}
int DateTime::GetHour(bool localTime) const { return GetTimeStruct(localTime).tm_hour; }
int DateTime::GetMinute(bool localTime) const { return GetTimeStruct(localTime).tm_min; }
int DateTime::GetSecond(bool localTime) const { return GetTimeStruct(localTime).tm_sec; }
bool DateTime::IsDST(bool localTime) const { return GetTimeStruct(localTime).tm_isdst != 0; }

namespace {
std::string Format(const tm& t, const char* pattern) {
  char buffer[100];
  // strftime_l returns the length without the terminator, or 0 when the text does not fit in the
  // 100 bytes, so a result that is too long becomes an empty string.
  const size_t length = strftime_l(buffer, sizeof(buffer), pattern, &t, CLocale());
  return std::string(buffer, length);
}
}  // namespace

std::string DateTime::ToGmtString(const char* formatStr) const { return Format(GetTimeStruct(false), formatStr); }
std::string DateTime::ToLocalTimeString(const char* formatStr) const { return Format(GetTimeStruct(true), formatStr); }

std::string DateTime::ToGmtString(DateFormat format) const {
  switch (format) {
    // The zone is appended as fixed text, and RFC822DateParser recognises it as UTC when the
    // string is read back.
    case DateFormat::RFC822: return ToGmtString("%a, %d %b %Y %H:%M:%S") + " GMT";
    case DateFormat::ISO_8601: return ToGmtString("%Y-%m-%dT%H:%M:%SZ");
    case DateFormat::ISO_8601_BASIC: return ToGmtString("%Y%m%dT%H%M%SZ");
    // AUTO_DETECT names no output form and yields an empty string.
    default: return std::string();
  }
}

std::string DateTime::ToLocalTimeString(DateFormat format) const {
  switch (format) {
    case DateFormat::RFC822: return ToLocalTimeString("%a, %d %b %Y %H:%M:%S %Z");
    case DateFormat::ISO_8601: return ToLocalTimeString("%Y-%m-%dT%H:%M:%SZ");
    case DateFormat::ISO_8601_BASIC: return ToLocalTimeString("%Y%m%dT%H%M%SZ");
    default: return std::string();
  }
}

DateTime DateTime::Now() {
  // Cuts the clock reading to whole microseconds, the unit Micros counts in, so nothing finer is
  // held that the numeric getters could not show.
  return DateTime(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

int64_t DateTime::CurrentTimeMillis() { return Now().Millis(); }

std::string DateTime::CalculateLocalTimestampAsString(const char* formatStr) {
  return Now().ToLocalTimeString(formatStr);
}
std::string DateTime::CalculateGmtTimestampAsString(const char* formatStr) { return Now().ToGmtString(formatStr); }

std::string DateTime::CalculateGmtTimeWithMsPrecision() {
  // One reading serves both parts. Two calls to Now could straddle a second and join the old
  // second with the new milliseconds.
  const DateTime now = Now();
  char millis[8];
  // Zero padding keeps the places right: 7 milliseconds give ".007", where "%d" would give ".7".
  snprintf(millis, sizeof(millis), ".%03d", static_cast<int>(now.Millis() % 1000));
  return now.ToGmtString("%Y-%m-%d %H:%M:%S") + millis;
}

int DateTime::CalculateCurrentHour() { return Now().GetHour(true); }

double DateTime::ComputeCurrentTimestampInCorvaneFormat() { return Now().SecondsWithMSPrecision(); }

std::chrono::milliseconds DateTime::Diff(const DateTime& a, const DateTime& b) {
  // Subtracts before dividing, so only the difference is rounded: 2000 and 1500 microseconds are 0
  // milliseconds apart, while subtracting their Millis values, 2 and 1, would give 1.
  return std::chrono::milliseconds((a.Micros() - b.Micros()) / 1000);
}

}  // namespace Utils
}  // namespace Tav
