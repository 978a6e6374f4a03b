// Parsing and printing of the three date forms, zone offsets, arithmetic and locale independence.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

#include <tav/core/utils/date_time.h>

#include "test_support.h"

using Tav::Utils::DateFormat;
using Tav::Utils::DateTime;

namespace {

// Runs the body with the process in a zone far from UTC, so that local-time mistakes show.
class FarZone {
 public:
  // Saves the current TZ and switches to a zone five hours behind UTC, or four in summer. Whether
  // TZ was set is kept apart from its value, because an empty TZ and a missing one are different
  // settings.
  FarZone() {
    const char* tz = getenv("TZ");
    m_had = tz != nullptr;
    // Copied at once, since the pointer from getenv may no longer be valid after setenv.
    if (m_had) m_old = tz;
    setenv("TZ", "EST5EDT", 1);
    // Makes the C library take up the new TZ value; changing the environment alone need not affect
    // later conversions.
    tzset();
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow, and
  // removed if there was none before.
  ~FarZone() {
    if (m_had)
      setenv("TZ", m_old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool m_had;
  std::string m_old;
};

// In seconds. DateTime's integer constructor takes milliseconds, hence the factor of 1000 wherever
// this is printed.
const int64_t kInstant = 784111777;  // 1994-11-06T08:49:37Z

TEST(DateTimeTest, AllFormsParseToTheSameInstant) {
  FarZone zone;
  // Offsets are taken off the written time to reach UTC: 09:49:37 +0100 and 03:19:37-05:30 both
  // give 08:49:37. Rows with a fraction still match because only whole seconds are compared.
  struct {
    const char* text;
    DateFormat format;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", DateFormat::RFC822},
      {"sunday, 06 nov 1994 08:49:37 utc", DateFormat::RFC822},
      {"Sun, 06 Nov 1994 08:49:37 ", DateFormat::RFC822},
      {"Sun, 06 Nov 1994 08:49:37 +0000", DateFormat::RFC822},
      {"Sun, 06 Nov 1994 09:49:37 +0100", DateFormat::RFC822},
      {"Sun, 06 Nov 1994 03:49:37 -0500", DateFormat::RFC822},
      {"1994-11-06T08:49:37Z", DateFormat::ISO_8601},
      {"1994-11-06T08:49:37.123Z", DateFormat::ISO_8601},
      {"1994-11-06T08:49:37.123456789+00:00", DateFormat::ISO_8601},
      {"1994-11-06T09:49:37+01:00", DateFormat::ISO_8601},
      {"1994-11-06T03:19:37-05:30", DateFormat::ISO_8601},
      {"1994-11-06T08:49:37-00:00", DateFormat::ISO_8601},
      {"19941106T084937Z", DateFormat::ISO_8601_BASIC},
      {"19941106T084937123Z", DateFormat::ISO_8601_BASIC},
      {"19941106T104937+0200", DateFormat::ISO_8601_BASIC},
      {"Sun, 06 Nov 1994 08:49:37 GMT", DateFormat::AUTO_DETECT},
      {"1994-11-06T08:49:37Z", DateFormat::AUTO_DETECT},
      {"19941106T084937Z", DateFormat::AUTO_DETECT},
  };
  TavTest::ScopedCapture log;
  for (const auto& c : cases) {
    DateTime d(c.text, c.format);
    EXPECT_TRUE(d.WasParseSuccessful()) << c.text;
    EXPECT_EQ(kInstant, d.Seconds()) << c.text;
  }
  // Lower-case utc, a blank zone and numeric offsets must all be resolved without falling back to
  // local time, which in this zone would be hours off.
  EXPECT_FALSE(log->Contains("Non-UTC timestamp detected"));
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", DateTime(kInstant * 1000).ToGmtString(DateFormat::RFC822));
  EXPECT_EQ("1994-11-06T08:49:37Z", DateTime(kInstant * 1000).ToGmtString(DateFormat::ISO_8601));
  EXPECT_EQ("19941106T084937Z", DateTime(kInstant * 1000).ToGmtString(DateFormat::ISO_8601_BASIC));
  // Auto-detection is meaningful only for parsing; as an output format it names no form, so the
  // text is empty.
  EXPECT_EQ("", DateTime(kInstant * 1000).ToGmtString(DateFormat::AUTO_DETECT));
  EXPECT_EQ("19941106", DateTime(kInstant * 1000).ToGmtString("%Y%m%d"));
}

TEST(DateTimeTest, InvalidTexts) {
  // The rows mark where the parser is strict: the zone and the comma are required, the hour needs
  // two digits, a year of three digits is refused, and so is a lower-case t as separator.
  // Fractions of two digits (.12) or four (1234) fail, while three pass in the test above.
  struct {
    const char* text;
    DateFormat format;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37", DateFormat::RFC822},
      {"Sun 06 Nov 1994 08:49:37 GMT", DateFormat::RFC822},
      {"Sun, 06 Nov 199 08:49:37 GMT", DateFormat::RFC822},
      {"Sun, 06 Nov 1994 8:49:37 GMT", DateFormat::RFC822},
      {"Sun, 06 Nov 1994 08:49:37 GMT+0100", DateFormat::RFC822},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", DateFormat::RFC822},
      {"1994-11-06T08:49:37.12Z", DateFormat::ISO_8601},
      {"1994-11-06t08:49:37Z", DateFormat::ISO_8601},
      {"1994-11-06T08:49:37", DateFormat::ISO_8601},
      {"1994-11-06", DateFormat::AUTO_DETECT},
      {"19941106T0849371234Z", DateFormat::ISO_8601_BASIC},
      {"", DateFormat::AUTO_DETECT},
      // A day of month far too long to be a number is refused, not accumulated past the integer range.
      {"Sun, 99999999999999999999 Nov 1994 08:49:37 GMT", DateFormat::RFC822},
  };
  for (const auto& c : cases) {
    DateTime d(c.text, c.format);
    EXPECT_FALSE(d.WasParseSuccessful()) << c.text;
    // A failed parse leaves the epoch, so Millis() alone cannot tell a failure from 1 January
    // 1970; callers have to ask WasParseSuccessful().
    EXPECT_EQ(0, d.Millis()) << c.text;
  }
  // A two-digit year counts from 2000, so 94 becomes 2094 and not 1994.
  EXPECT_EQ(2094, DateTime("Sun, 06 Nov 94 08:49:37 GMT", DateFormat::RFC822).GetYear());
}

TEST(DateTimeTest, DatesBeyondTheClockRangeAreRefused) {
  // Well-formed, but the clock's time point cannot hold them: refused rather than wrapped around.
  for (const char* text : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "Sun, 06 Nov 1500 08:49:37 GMT"}) {
    // If the clock counts nanoseconds in 64 bits, it reaches about 292 years either side of 1970,
    // roughly 1677 to 2262. The years 1, 1500 and 9999 fall outside, and 2200 below falls inside.
    DateTime d(text, DateFormat::AUTO_DETECT);
    EXPECT_FALSE(d.WasParseSuccessful()) << text;
    EXPECT_EQ(0, d.Millis()) << text;
  }
  DateTime late("2200-01-01T00:00:00Z", DateFormat::ISO_8601);
  ASSERT_TRUE(late.WasParseSuccessful());
  // This is 7258118400 seconds, more than 32 bits can hold, so a narrowed intermediate value would
  // show here.
  EXPECT_EQ(7258118400000LL, late.Millis());
}

TEST(DateTimeTest, LengthLimitAndLocalZonesWarn) {
  TavTest::ScopedCapture log;
  std::string text = "1994-11-06T08:49:37.123456789Z";
  // The timestamp has 30 characters, and 70 blanks bring it to exactly 100, the longest text still
  // parsed. One more blank makes 101, which is rejected for its length.
  text += std::string(70, ' ');
  ASSERT_EQ(100u, text.size());
  DateTime(text, DateFormat::ISO_8601);  // parsed (and refused for its blanks), not rejected for length
  EXPECT_FALSE(log->Contains("too long"));
  text += " ";
  EXPECT_FALSE(DateTime(text, DateFormat::ISO_8601).WasParseSuccessful());
  EXPECT_TRUE(log->Contains("Incoming String to parse too long with length: 101"));

  // Named zones other than UTC still fall back to local time, with the warning.
  DateTime z("Sun, 06 Nov 1994 08:49:37 Z", DateFormat::RFC822);
  // The parse succeeds all the same, so the log is the only sign that local time was used.
  EXPECT_TRUE(z.WasParseSuccessful());
  EXPECT_TRUE(log->Contains("Non-UTC timestamp detected. This is always a bug."));
}

TEST(DateTimeTest, NumbersArithmeticAndComparison) {
  // The argument's type selects the unit: a double is seconds, an int64_t milliseconds. The casts
  // below therefore matter.
  EXPECT_EQ(1500, DateTime(1.5).Millis());
  EXPECT_EQ(DateTime(1.5), DateTime(int64_t(1500)));
  EXPECT_EQ(1500, DateTime::Diff(DateTime(3.0), DateTime(1.5)).count());
  EXPECT_EQ(-1500, (DateTime(1.5) - DateTime(3.0)).count());
  EXPECT_EQ(DateTime(int64_t(2500)), DateTime(int64_t(1500)) + std::chrono::milliseconds(1000));
  DateTime invalid("garbage", DateFormat::AUTO_DETECT);
  EXPECT_FALSE(invalid.WasParseSuccessful());
  // Equality compares the instants and ignores the parse flag, so an invalid date equals the
  // epoch.
  EXPECT_TRUE(invalid == DateTime(int64_t(0)));
  DateTime assigned;
  assigned = std::string("1994-11-06T08:49:37Z");
  EXPECT_EQ(kInstant, assigned.Seconds());
  assigned = std::string("nope");
  // Assigning a bad text must also take back the success left by the good one before it.
  EXPECT_FALSE(assigned.WasParseSuccessful());
  EXPECT_TRUE(DateTime(int64_t(1)) < DateTime(int64_t(2)));
  DateTime now = DateTime::Now();
  // The two values come from separate clock readings, so up to a second between them is allowed.
  EXPECT_LE(std::abs(now.Millis() - DateTime::CurrentTimeMillis()), 1000);
  EXPECT_EQ(23u, DateTime::CalculateGmtTimeWithMsPrecision().size());
}

TEST(DateTimeTest, PrintingIgnoresTheApplicationLocale) {
  const char* previous = setlocale(LC_TIME, nullptr);
  // Copied because later setlocale calls may overwrite the string that the returned pointer refers
  // to.
  std::string saved = previous ? previous : "C";
  // German day names would turn Sun into So. Where that locale is not installed the test still
  // runs, but under C.UTF-8 it proves less.
  if (setlocale(LC_TIME, "de_DE.UTF-8") == nullptr) setlocale(LC_TIME, "C.UTF-8");
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", DateTime(kInstant * 1000).ToGmtString(DateFormat::RFC822));
  EXPECT_EQ(kInstant, DateTime("Sun, 06 Nov 1994 08:49:37 GMT", DateFormat::RFC822).Seconds());
  setlocale(LC_TIME, saved.c_str());
  DateTime d(kInstant * 1000);
  EXPECT_EQ(1994, d.GetYear());
  EXPECT_EQ(Tav::Utils::Month::November, d.GetMonth());
  EXPECT_EQ(Tav::Utils::DayOfWeek::Sunday, d.GetDayOfWeek());
  EXPECT_EQ(8, d.GetHour());
}

}  // namespace
