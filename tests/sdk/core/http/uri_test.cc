/*
 * Pins down how URI splits a text into parts, puts it together again, encodes paths and queries,
 * and compares. A table drives the parsing test, where one text is checked against six results.
 * The other tests mostly change one object step by step, so a later expectation depends on the
 * calls before it. One test flips the process-wide encoding switch and has to flip it back, or
 * tests that run later would see other encodings.
 */
#include <tav/core/http/uri.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../utils/test_support.h"

using Tav::Http::Scheme;
using Tav::Http::URI;

namespace {

// The query includes its leading "?". uriString is the text put together again, which can differ
// from the input: the default port and a lone "/" are dropped and the path is encoded.
struct ParseCase {
  const char* text;
  Scheme scheme;
  const char* authority;
  uint16_t port;
  const char* path;
  const char* query;
  const char* uriString;
};

class UriParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UriParseTest, SplitsTextIntoParts) {
  const ParseCase& c = GetParam();
  URI uri(c.text);
  EXPECT_EQ(uri.GetScheme(), c.scheme);
  EXPECT_EQ(uri.GetAuthority(), c.authority);
  EXPECT_EQ(uri.GetPort(), c.port);
  EXPECT_EQ(uri.GetPath(), c.path);
  EXPECT_EQ(uri.GetQueryString(), c.query);
  EXPECT_EQ(uri.GetURIString(), c.uriString);
}

// An unknown scheme such as ftp is taken as HTTPS with port 443. A port that is no number gives 0,
// and 70000 wraps to 16 bits: 70000 - 65536 = 4464. A colon after the first "/" or "?" starts no
// port, and runs of slashes collapse, so "//a///b/" becomes "/a/b/". Port 443 is printed for an
// http address because it is not that scheme's default.
INSTANTIATE_TEST_SUITE_P(
    Table, UriParseTest,
    ::testing::Values(
        ParseCase{"example.com/a", Scheme::HTTP, "example.com", 80, "/a", "", "http://example.com/a"},
        ParseCase{"https://example.com", Scheme::HTTPS, "example.com", 443, "/", "", "https://example.com"},
        ParseCase{"https://example.com:8443/x?y=1", Scheme::HTTPS, "example.com", 8443, "/x", "?y=1",
                  "https://example.com:8443/x?y=1"},
        ParseCase{"http://h:443/", Scheme::HTTP, "h", 443, "/", "", "http://h:443"},
        ParseCase{"ftp://h/p", Scheme::HTTPS, "h", 443, "/p", "", "https://h/p"},
        ParseCase{"http://[::1]:8080/p", Scheme::HTTP, "[::1]", 8080, "/p", "", "http://[::1]:8080/p"},
        ParseCase{"http://[fd00:7a5::254]", Scheme::HTTP, "[fd00:7a5::254]", 80, "/", "", "http://[fd00:7a5::254]"},
        ParseCase{"http://h//a///b/", Scheme::HTTP, "h", 80, "/a/b/", "", "http://h/a/b/"},
        ParseCase{"h/x:1", Scheme::HTTP, "h", 80, "/x:1", "", "http://h/x:1"},
        ParseCase{"http://h:abc/", Scheme::HTTP, "h", 0, "/", "", "http://h:0"},
        ParseCase{"http://h?q=a/b:1", Scheme::HTTP, "h", 80, "/", "?q=a/b:1", "http://h?q=a/b:1"},
        ParseCase{"http://h:70000/", Scheme::HTTP, "h", static_cast<uint16_t>(70000 & 0xFFFF), "/", "",
                  "http://h:4464"},
        ParseCase{"http://h/a b", Scheme::HTTP, "h", 80, "/a b", "", "http://h/a%20b"}));

TEST(UriTest, UnclosedIpv6BracketIsLoggedAndTakesTheRest) {
  // The capture has to exist before the URI is built, since the message is logged during parsing.
  TavTest::ScopedCapture log;
  URI uri("http://[::1/p");
  EXPECT_EQ(uri.GetAuthority(), "[::1/p");
  EXPECT_EQ(uri.GetPath(), "/p");
  EXPECT_TRUE(log->Contains("Malformed uri: http://[::1/p"));
}

// Assigning a text is not the same as building a new URI from it: parts the text does not name
// keep their old values.
TEST(UriTest, AssignmentParsesIntoExistingUri) {
  URI uri("https://a:9000/p?old=1");
  uri = "http://b/q";
  EXPECT_EQ(uri.GetAuthority(), "b");
  EXPECT_EQ(uri.GetPath(), "/q");
  EXPECT_EQ(uri.GetQueryString(), "?old=1");  // a text without "?" keeps the query
  EXPECT_EQ(uri.GetPort(), 9000);             // an explicit non-default port stays
}

// The port follows the scheme while it is the old scheme's default, 80 to 443 and back, but 8080
// stays through the change.
TEST(UriTest, SchemeChangesDefaultPortsOnly) {
  URI uri("http://h/");
  uri.SetScheme(Scheme::HTTPS);
  EXPECT_EQ(uri.GetPort(), 443);
  uri.SetScheme(Scheme::HTTP);
  EXPECT_EQ(uri.GetPort(), 80);
  uri.SetPort(8080);
  uri.SetScheme(Scheme::HTTPS);
  EXPECT_EQ(uri.GetPort(), 8080);
}

TEST(UriTest, PathSegmentsAndTrailingSlash) {
  URI uri("http://h");
  uri.AddPathSegments("a/b/");
  EXPECT_EQ(uri.GetPath(), "/a/b/");
  // A number is accepted as a segment too, and the trailing slash already there does not double:
  // "/a/b/" and 42 give "/a/b/42".
  uri.AddPathSegments(42);
  EXPECT_EQ(uri.GetPath(), "/a/b/42");
  // SetPath replaces the path and keeps it unencoded; the encoding happens in the getter.
  uri.SetPath("/x y/");
  EXPECT_EQ(uri.GetURLEncodedPath(), "/x%20y/");
  URI moved(std::move(uri));
  EXPECT_EQ(moved.GetPath(), "/x y/");
  EXPECT_EQ(uri.GetAuthority(), "");  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(uri.GetPathSegments().empty());
}

// Both forms keep "-", ".", "_" and "~" and escape a space, "+", "/", "?" and "#". They differ in
// "$&,:=@", which the legacy form leaves alone and the strict form escapes.
struct EncodeCase {
  const char* segment;
  const char* legacy;
  const char* strict;
};

TEST(UriTest, SegmentEncodingLegacyAndStrict) {
  const std::vector<EncodeCase> cases = {
      {"a:b=c", "a:b=c", "a%3Ab%3Dc"},
      {"a b", "a%20b", "a%20b"},
      {"$&,-.:=@_~", "$&,-.:=@_~", "%24%26%2C-.%3A%3D%40_~"},
      {"+/?#", "%2B%2F%3F%23", "%2B%2F%3F%23"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tav::Http::urlEncodeSegment(c.segment, false), c.legacy) << c.segment;
    EXPECT_EQ(Tav::Http::urlEncodeSegment(c.segment, true), c.strict) << c.segment;
  }
  // The switch is read when the encoding is asked for, not when the URI is parsed: the same object
  // gives "/a%3Ab" now and "/a:b" once it is off. The one-argument form of urlEncodeSegment
  // follows it as well.
  Tav::Http::SetCompliantRfc3986Encoding(true);
  EXPECT_EQ(Tav::Http::urlEncodeSegment("a:b=c"), "a%3Ab%3Dc");
  URI uri("http://h/a:b");
  EXPECT_EQ(uri.GetURLEncodedPathRFC3986(), "/a%3Ab");
  Tav::Http::SetCompliantRfc3986Encoding(false);
  EXPECT_EQ(uri.GetURLEncodedPathRFC3986(), "/a:b");
}

// URLEncodePathRFC3986 puts a slash before a path that lacks one, while URLEncodePath does not.
// Both leave an empty path empty. The second argument selects the strict escapes, and a trailing
// slash is kept.
TEST(UriTest, StaticPathEncoders) {
  EXPECT_EQ(URI::URLEncodePath("a b/c"), "a%20b/c");
  EXPECT_EQ(URI::URLEncodePath("/a/"), "/a/");
  EXPECT_EQ(URI::URLEncodePath(""), "");
  EXPECT_EQ(URI::URLEncodePathRFC3986("", false), "");
  EXPECT_EQ(URI::URLEncodePathRFC3986("a:b/c", false), "/a:b/c");
  EXPECT_EQ(URI::URLEncodePathRFC3986("a:b/c/", true), "/a%3Ab/c/");
}

TEST(UriTest, QueryParametersAreOrderedByKeyThenValue) {
  // Values sort as text, so "10" falls between "1" and "3". A name without "=" gets itself as its
  // value, and the trailing "&" yields an empty pair that sorts first.
  URI uri("http://h/?b=2&a=3&a=1&a=10&flag&");
  const auto params = uri.GetQueryStringParameters();
  std::vector<std::pair<std::string, std::string>> got(params.begin(), params.end());
  const std::vector<std::pair<std::string, std::string>> want = {{"", ""},   {"a", "1"}, {"a", "10"},
                                                                 {"a", "3"}, {"b", "2"}, {"flag", "flag"}};
  EXPECT_EQ(got, want);

  // The argument chooses decoding: "v%2B" comes back as "v+" with true and unchanged with false.
  URI encoded("http://h/?k%20=v%2B");
  EXPECT_EQ(encoded.GetQueryStringParameters(true).begin()->first, "k ");
  EXPECT_EQ(encoded.GetQueryStringParameters(true).begin()->second, "v+");
  EXPECT_EQ(encoded.GetQueryStringParameters(false).begin()->second, "v%2B");
}

// Parameters are encoded when added and stay in call order until CanonicalizeQueryString sorts
// them, here "a%2Bb" before "z". GetFormParameters is the same text without the "?".
TEST(UriTest, QueryBuildingAndCanonicalForm) {
  URI uri("http://h/p");
  uri.AddQueryStringParameter("z", "1 2");
  uri.AddQueryStringParameter("a+b", "x/y");
  EXPECT_EQ(uri.GetQueryString(), "?z=1%202&a%2Bb=x%2Fy");
  uri.CanonicalizeQueryString();
  EXPECT_EQ(uri.GetQueryString(), "?a%2Bb=x%2Fy&z=1%202");
  EXPECT_EQ(uri.GetFormParameters(), "a%2Bb=x%2Fy&z=1%202");

  // A query without any "=" passes unchanged; no "=" is added to its names.
  URI bare("http://h/?flag&other");
  bare.CanonicalizeQueryString();
  EXPECT_EQ(bare.GetQueryString(), "?flag&other");

  // The leading "?" is added when missing and not doubled when present, and an empty text removes
  // the query altogether.
  uri.SetQueryString("x=1");
  EXPECT_EQ(uri.GetQueryString(), "?x=1");
  uri.SetQueryString("?y=2");
  EXPECT_EQ(uri.GetQueryString(), "?y=2");
  uri.SetQueryString("");
  EXPECT_EQ(uri.GetQueryString(), "");
  EXPECT_EQ(uri.GetFormParameters(), "");
}

// Scheme, host, path and query all count, and the host is compared by case, so "h" and "H" differ.
TEST(UriTest, EqualityIgnoresPort) {
  EXPECT_TRUE(URI("http://h:81/a?q") == URI("http://h:82/a?q"));
  EXPECT_TRUE(URI("http://h/a") == "http://h/a");
  EXPECT_TRUE(URI("http://h/a") != "https://h/a");
  EXPECT_TRUE(URI("http://h/a") != std::string("http://H/a"));
  EXPECT_TRUE(URI("http://h/a") != "http://h/a?x");
}

}  // namespace
