// Splitting, trimming, percent coding, conversions and host checks of the string utilities.
#include <gtest/gtest.h>

#include <clocale>

#include <tav/core/utils/string_utils.h>

using Tav::Utils::SplitOptions;
using Tav::Utils::StringUtils;
using Strings = std::vector<std::string>;

namespace {

// Runs the string helpers on literal input and compares exact results, using tables where one
// function has many edge cases. The tests are independent of each other. The conversion test is
// the one that touches process-wide state: it switches the numeric locale and puts it back once
// the locale-sensitive checks are done.
TEST(StringUtilsTest, SplitWithLimitsAndEmptyPieceModes) {
  // A limit of zero means no limit; otherwise it caps the number of pieces and the last piece
  // takes the unsplit rest. With limit 2, "a,,b,,c" gives "a" and "b,,c" when empty pieces are
  // dropped, because delimiters ahead of the rest are skipped, but "a" and ",b,,c" when they are
  // kept.
  const size_t none = 0;
  struct {
    std::string text;
    size_t limit;
    SplitOptions option;
    Strings expected;
  } cases[] = {
      {"a,,b,", none, SplitOptions::DROP_EMPTY, {"a", "b"}},
      {"a,,b,", none, SplitOptions::KEEP_EMPTY, {"a", "", "b", ""}},
      {"a,,b,,c", 2, SplitOptions::DROP_EMPTY, {"a", "b,,c"}},
      {"a,,b,,c", 2, SplitOptions::KEEP_EMPTY, {"a", ",b,,c"}},
      {",,a,b", 1, SplitOptions::DROP_EMPTY, {"a,b"}},
      {",,a,b", 1, SplitOptions::KEEP_EMPTY, {",,a,b"}},
      {",,a,,b,", 3, SplitOptions::DROP_EMPTY, {"a", "b"}},
      {",,a,,b,c,", 3, SplitOptions::DROP_EMPTY, {"a", "b", "c,"}},
      {"", none, SplitOptions::DROP_EMPTY, {}},
      {"", none, SplitOptions::KEEP_EMPTY, {}},
      {",", none, SplitOptions::KEEP_EMPTY, {"", ""}},
      {",", none, SplitOptions::DROP_EMPTY, {}},
      {"abc", none, SplitOptions::DROP_EMPTY, {"abc"}},
      {"a,b,c", 2, SplitOptions::DROP_EMPTY, {"a", "b,c"}},
      {std::string("a,b\xff"
                   "c,d"),
       2,
       SplitOptions::DROP_EMPTY,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " limit " + std::to_string(c.limit));
    EXPECT_EQ(c.expected, StringUtils::Split(c.text, ',', c.limit, c.option));
  }
  // The shorter overloads default to no limit and to dropping empty pieces.
  EXPECT_EQ((Strings{"a", "b"}), StringUtils::Split("a,,b,", ','));
  EXPECT_EQ((Strings{"a", "", "b", ""}), StringUtils::Split("a,,b,", ',', SplitOptions::KEEP_EMPTY));
  EXPECT_EQ((Strings{"a", "b,,c"}), StringUtils::Split("a,,b,,c", ',', 2));
  // Lines are cut at the newline alone, so the carriage return stays on "one", and the empty line
  // is dropped.
  EXPECT_EQ((Strings{"one\r", "two"}), StringUtils::SplitOnLine("one\r\n\ntwo\n"));
}

TEST(StringUtilsTest, UrlEncodeAndDecode) {
  EXPECT_EQ("a%20b~c", StringUtils::URLEncode("a b~c"));
  // Encoding works byte by byte: one two-byte UTF-8 character becomes two escapes, while the marks
  // - . _ stay as they are.
  EXPECT_EQ("%C3%A9%2F%2B-._", StringUtils::URLEncode("\xC3\xA9/+-._"));
  EXPECT_EQ("0.5", StringUtils::URLEncode(0.5));
  // The number is formatted first, as 1e+20, and its plus sign is then escaped.
  EXPECT_EQ("1e%2B20", StringUtils::URLEncode(1e20));
  // A malformed escape is copied through unchanged. In "%%41" the second percent sign does not
  // start a new escape, and in "%+" the plus does not turn into a space as it does elsewhere.
  struct {
    const char* in;
    const char* out;
  } decode[] = {{"%41%4a+x", "AJ x"}, {"%zz", "%zz"},   {"%4", "%4"}, {"100%", "100%"},
                {"%4g1", "%4g1"},     {"%%41", "%%41"}, {"%+", "%+"}, {"a%2", "a%2"}};
  for (const auto& c : decode) {
    EXPECT_EQ(c.out, StringUtils::URLDecode(c.in)) << c.in;
  }
  EXPECT_EQ("x%0A%C3y", StringUtils::UTF8Escape("x\n\xC3y", "%"));
}

TEST(StringUtilsTest, TrimCaseAndReplace) {
  EXPECT_EQ("a b", StringUtils::Trim(" \t\r\na b\n\r\t "));
  EXPECT_EQ("", StringUtils::Trim(" \t\v\f "));
  EXPECT_EQ("x  ", StringUtils::LTrim("  x  "));
  EXPECT_EQ("  x", StringUtils::RTrim("  x  "));
  EXPECT_EQ("\xC3\xA9", StringUtils::Trim("\xC3\xA9"));  // high bytes are not white space
  EXPECT_EQ("abc\xC3", StringUtils::ToLower("AbC\xC3"));
  EXPECT_EQ("ABC", StringUtils::ToUpper("abc"));
  EXPECT_TRUE(StringUtils::CaselessCompare("Content-Type", "content-TYPE"));
  EXPECT_FALSE(StringUtils::CaselessCompare("ab", "abc"));

  // The replacement contains the search text, so the search must go on after the inserted part;
  // starting again at the same place would never finish.
  std::string s = "aa";
  StringUtils::Replace(s, "a", "aa");
  EXPECT_EQ("aaaa", s);
  // One pass only: the "&" just produced joins the following "lt;" and is not examined again.
  s = "x&amp;lt;y";
  StringUtils::Replace(s, "&amp;", "&");
  EXPECT_EQ("x&lt;y", s);
  StringUtils::Replace(s, "", "z");
  StringUtils::Replace(s, nullptr, "z");
  EXPECT_EQ("x&lt;y", s);
}

TEST(StringUtilsTest, ConversionsIgnoreTheApplicationLocale) {
  // A decimal-comma locale must not change how numbers are read or written.
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the string behind the returned pointer, so it is copied
  // first.
  std::string saved = previous ? previous : "C";
  // The result is null where this locale is not installed; the checks then run under the current
  // locale and nothing needs restoring.
  bool german = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  EXPECT_DOUBLE_EQ(2.5, StringUtils::ConvertToDouble("2.5"));
  EXPECT_EQ("2.5", StringUtils::URLEncode(2.5));
  if (german) setlocale(LC_NUMERIC, saved.c_str());

  EXPECT_EQ(9223372036854775807LL, StringUtils::ConvertToInt64("9223372036854775807"));
  // Parsing stops at the first character that is not a digit, so "12ab" reads as 12, and null
  // reads as 0.
  EXPECT_EQ(12, StringUtils::ConvertToInt64("12ab"));
  EXPECT_EQ(0, StringUtils::ConvertToInt64(nullptr));
  EXPECT_EQ(-7, StringUtils::ConvertToInt32("-7"));
  EXPECT_EQ(0.0, StringUtils::ConvertToDouble(nullptr));
  for (const char* yes : {"TRUE", "true", "1"}) EXPECT_TRUE(StringUtils::ConvertToBool(yes)) << yes;
  // The whole text has to match: a leading space or an extra zero makes the value false.
  for (const char* no : {" true", "yes", "01", ""}) EXPECT_FALSE(StringUtils::ConvertToBool(no)) << no;
  EXPECT_FALSE(StringUtils::ConvertToBool(nullptr));
  EXPECT_EQ("-15", StringUtils::to_string(-15));
  EXPECT_EQ("0", StringUtils::ToHexString(0));
  EXPECT_EQ("FF", StringUtils::ToHexString(255));
  // No padding is added: 4096 is 16 cubed, hence a one and three zeros.
  EXPECT_EQ("1000", StringUtils::ToHexString(4096));
  EXPECT_EQ("FFFFFFFFFFFFFFFF", StringUtils::ToHexString(~0ULL));
}

TEST(StringUtilsTest, DnsLabelsAndHosts) {
  // Empty labels between dots are tolerated, but at least one real label is needed, which is why
  // "..." fails below.
  EXPECT_TRUE(Tav::Utils::IsValidHost("a..b"));
  EXPECT_TRUE(Tav::Utils::IsValidHost("quarry.us-east-1.example"));
  EXPECT_FALSE(Tav::Utils::IsValidHost("-a.b"));
  EXPECT_FALSE(Tav::Utils::IsValidHost("a-.b"));
  EXPECT_FALSE(Tav::Utils::IsValidHost(""));
  EXPECT_FALSE(Tav::Utils::IsValidHost("..."));
  EXPECT_FALSE(Tav::Utils::IsValidHost("a_b.c"));
  // 63 characters is the longest label DNS allows.
  EXPECT_TRUE(Tav::Utils::IsValidDnsLabel(std::string(63, 'a')));
  EXPECT_FALSE(Tav::Utils::IsValidDnsLabel(std::string(64, 'a')));
  EXPECT_TRUE(Tav::Utils::IsValidDnsLabel("a"));
}

}  // namespace
