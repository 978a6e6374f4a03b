// Page scraping and form bodies of the identity-provider sign-ins. The hand-made matchers of the
// sign-ins' own patterns are checked against the standard library's ECMAScript engine case by case,
// and on a SAML response long enough to exhaust that engine's stack.
#include "auth/saml/saml_html_form.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

// The value must start with "/" and have at least one more character before the closing quote. The
// negated class also matches line breaks, so a value may run over lines.
const std::string kAdfsAction = R"(action="(/[^\"]+)\")";

// What std::regex finds: group 1 of the leftmost match, or nullptr-like "<none>".
std::string ByRegex(const std::string& page, const std::string& pattern) {
    std::smatch match;
    // The match refers into the page, so group 1 is copied out as a string before returning.
    return std::regex_search(page, match, std::regex(pattern)) ? match[1].str() : "<none>";
}

std::string ByExtract(const std::string& page, const std::string& pattern) {
    try {
        return ExtractValueFromHtml(page, pattern);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Assertion not found in HTML response.");
        return "<none>";
    }
}

// The gap between the word and value=" needs at least one character and may not cross CR or LF,
// while the value itself may. An empty value does not count: in value="" x value="second" the gap
// stretches over the first one and "second" is found.
TEST(ExtractValueFromHtml, SamlPatternCasesGiveTheEngineResults) {
    const struct {
        const char* page;
        const char* expected;
    } cases[] = {
        {R"(<input type="hidden" name="SAMLResponse" value="PHNhbWw+" />)", "PHNhbWw+"},
        {R"(<input value="early" name="SAMLResponse">)", "<none>"},  // the value before the name does not count
        {"<input value=\"early\" name=\"SAMLResponse\">\n<input value=\"next-line\">", "<none>"},
        {"<input name=\"SAMLResponse\"\nvalue=\"broken\">", "<none>"},
        {"<input name=\"SAMLResponse\"\rvalue=\"broken\">", "<none>"},
        {"<input name=\"SAMLResponse\" value=\"AB\r\nCD\">", "AB\r\nCD"},        // a value over lines comes whole
        {R"(<input name="SAMLResponse" value="" x value="second">)", "second"},  // empty value: the next one
        {R"(SAMLResponsevalue="x")", "<none>"},                                  // ".+?" needs one character
        {R"(SAMLResponse value="x")", "x"},
        {R"(SAMLResponse value="no end)", "<none>"},
        {R"(SAMLResponse x SAMLResponse value="a" value="b")", "a"},
        {"SAMLResponse\nSAMLResponse  value=\"second-line\"", "second-line"},
        // Words that find nothing before their line ends hand over to the next line's words.
        {"SAMLResponse a SAMLResponse b\nSAMLResponse c\r\nSAMLResponse value=\"fourth\"", "fourth"},
        {"x SAMLResponse SAMLResponse\rSAMLResponse value=\"at-line-start\"", "at-line-start"},
        {"SAMLResponse a\nvalue=\"no-word\" SAMLResponse value=\"after\"", "after"},
        {"SAMLResponse value=\"\" SAMLResponse value=\"\"\nSAMLResponse\n value=\"x\"", "<none>"},
        {"SAMLResponse\n\nSAMLResponse", "<none>"},
        {R"(<input name="SAMLResponse" value="a&#x2b;b&#x3d;">)", "a&#x2b;b&#x3d;"},
        {"", "<none>"},
    };
    // The engine is held to the table as well, so a wrong expectation shows up as such and is not
    // mistaken for a fault of the matcher.
    for (const auto& c : cases) {
        EXPECT_EQ(ByRegex(c.page, SAML_PATTERN), c.expected) << c.page;
        EXPECT_EQ(ByExtract(c.page, SAML_PATTERN), c.expected) << c.page;
    }
}

// Pages made of the pieces the pattern reacts to, in every order the generator reaches.
TEST(ExtractValueFromHtml, SamlPatternOnGeneratedPagesGivesTheEngineResults) {
    // The last piece has no gap between the word and value=", which random joining of the other
    // pieces would produce less often.
    const char* const pieces[] = {"SAMLResponse", "value=\"", "\"", "v", " ", "\n", "\r", "SAMLResponsevalue=\"v\""};
    // The fixed seed makes a failure repeatable. The distributions are not specified number by
    // number, so another standard library may build other pages.
    std::mt19937 random(20240611);
    // The bounds are inclusive, hence the minus one: eight pieces give indexes 0 to 7.
    std::uniform_int_distribution<size_t> piece(0, sizeof pieces / sizeof pieces[0] - 1);
    std::uniform_int_distribution<int> length(0, 14);
    int found = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string page;
        // The length is drawn once per page; a length of 0 gives the empty page.
        for (int n = length(random); n > 0; --n) page += pieces[piece(random)];
        const std::string expected = ByRegex(page, SAML_PATTERN);
        // Stops at the first difference and prints the page that caused it.
        ASSERT_EQ(ByExtract(page, SAML_PATTERN), expected) << page;
        found += expected != "<none>";
    }
    EXPECT_GT(found, 200);  // both answers are well represented
}

// An absolute address is passed over because its value does not start with "/", and the search
// goes on to "/second". The pattern is not tied to the start of an attribute name, so "formaction"
// matches too. A bare "/" is too short.
TEST(ExtractValueFromHtml, AdfsActionCasesGiveTheEngineResults) {
    const struct {
        const char* page;
        const char* expected;
    } cases[] = {
        {R"(<form method="post" action="/adfs/ls/?SAMLRequest=x&amp;client-request-id=1">)",
         "/adfs/ls/?SAMLRequest=x&amp;client-request-id=1"},
        {R"(<form action="https://idp/adfs/ls/"><form action="/second">)", "/second"},
        {R"(<button formaction="/button">)", "/button"},
        {R"(<form action="/">)", "<none>"},
        {R"(<form action='/single'>)", "<none>"},
        {"<form action=\"/a\nb\">", "/a\nb"},
        {R"(<form action="/open)", "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ByRegex(c.page, kAdfsAction), c.expected) << c.page;
        EXPECT_EQ(ByExtract(c.page, kAdfsAction), c.expected) << c.page;
    }
}

TEST(ExtractValueFromHtml, AnyOtherPatternGoesToTheEngine) {
    EXPECT_EQ(ExtractValueFromHtml(R"({"sessionToken":"tok"})", R"re("sessionToken":"([^"]+)")re"), "tok");
    // The match succeeds but there is no group to return, so the result is empty and not an
    // exception.
    EXPECT_EQ(ExtractValueFromHtml("abc", "b"), "");  // a pattern without a group 1
    EXPECT_THROW(ExtractValueFromHtml("abc", "x"), std::runtime_error);
    // The engine's own error comes through unchanged. Naming the derived type matters, since
    // std::runtime_error would also accept the "not found" case.
    EXPECT_THROW(ExtractValueFromHtml("abc", "(unclosed"), std::regex_error);
}

TEST(ExtractValueFromHtml, ALongSamlResponseIsFoundWhole) {
    // The engine's recursion grows with the value; a quarter of a megabyte is well beyond its stack.
    std::string value(256 * 1024, 'A');
    // Puts a "+" at 0, 77, 154 and so on, so that the value is not one uniform run and a shifted
    // or altered copy would be noticed.
    for (size_t i = 0; i < value.size(); i += 77) value[i] = '+';
    const std::string page =
        "<html><body onload=\"document.forms[0].submit()\"><form method=\"post\">\n"
        "<input type=\"hidden\" name=\"SAMLResponse\" value=\"" +
        value + "\" /><input type=\"hidden\" name=\"RelayState\" value=\"r\" /></form></body></html>";
    EXPECT_EQ(ExtractValueFromHtml(page, SAML_PATTERN), value);
    // The same long value takes the second route as well: cut out as a tag first, then read by its
    // key.
    const auto tags = GetInputTagFromHtmlResponse(page);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(GetValueByKeyFromInputTag(tags[0], "value"), value);
}

// Nothing is required after "input", so "<inputs" is listed with its "s" at the front. The slash
// of a self-closing tag stays in the text, tags may span lines, and one without a closing bracket
// is left out.
TEST(InputTags, ListsEveryLowerCaseInputTagUpToItsClosingBracket) {
    const std::string page =
        "<form><input type=\"text\" name=\"user\"><INPUT name=\"upper\">"
        "<input type=\"hidden\" name=\"h\" value=\"1\"/><inputs data=\"x\">\n"
        "<input\nname=\"multi\"\n></form><input unclosed";
    const std::vector<std::string> expected = {R"( type="text" name="user")", R"( type="hidden" name="h" value="1"/)",
                                               R"(s data="x")", "\nname=\"multi\"\n"};
    EXPECT_EQ(GetInputTagFromHtmlResponse(page), expected);
    std::vector<std::string> byEngine;
    // The class is greedy and takes the slash before the optional \/? can, which is why the
    // expected text of the hidden field ends in "/".
    const std::regex tag(R"(<input([^>]*)\/?>)");
    for (std::sregex_iterator it(page.begin(), page.end(), tag), end; it != end; ++it) byEngine.push_back((*it)[1]);
    EXPECT_EQ(byEngine, expected);
    EXPECT_TRUE(GetInputTagFromHtmlResponse("<p>no form</p>").empty());
}

TEST(InputTags, AttributeValuesByKeyGiveTheEngineResults) {
    const struct {
        const char* tag;
        const char* key;
        const char* expected;
    } cases[] = {
        {R"( type="hidden" name="RelayState" value="abc")", "value", "abc"},
        {R"( type="hidden" name="RelayState" value="abc"/)", "name", "RelayState"},
        {R"( username="u1" name="n1")", "name", "u1"},  // a longer name ending in the key comes first
        {R"( name = "spaced" )", "name", "spaced"},
        {" name=\n\"next-line\"", "name", "next-line"},
        {R"( value="")", "value", ""},
        {R"( name='single')", "name", ""},
        {R"( name=bare)", "name", ""},
        {" value=\"a\nb\" value=\"c\"", "value", "c"},
        {R"( type="submit")", "value", ""},
        {R"( data-x="1" x="2")", "data-x", "1"},
        {R"( a.b="dot" axb="x")", "a.b", "dot"},  // a key with pattern characters is pattern text
        {R"( axb="x" a.b="dot")", "a.b", "x"},
    };
    for (const auto& c : cases) {
        std::smatch match;
        // Needs to be a named string: the match keeps iterators into it, and regex_search rejects
        // a temporary here.
        const std::string tag = c.tag;
        // The key goes in unescaped as group 1 and the value is group 2. The dot does not match
        // line breaks, so value="a\nb" is skipped and "c" is found, whereas \s* lets the quoted
        // value start on the next line.
        const std::regex expression(std::string("(") + c.key + R"re()\s*=\s*"(.*?)")re");
        // A missing attribute and an empty one both give "", so the result does not tell them
        // apart.
        const std::string byEngine = std::regex_search(tag, match, expression) ? match[2].str() : "";
        EXPECT_EQ(byEngine, c.expected) << c.tag;
        EXPECT_EQ(GetValueByKeyFromInputTag(tag, c.key), c.expected) << c.tag;
    }
}

// A blank becomes "+", so a real plus has to become %2B. Text that looks encoded is encoded again:
// "50%20off" gives "50%2520off". Bytes outside ASCII are encoded one by one, so the two bytes of
// one UTF-8 character give %C3%A9.
TEST(RequestBody, PairsArePercentEncodedWithBlanksAsPlus) {
    const struct {
        const char* name;
        const char* value;
        const char* body;
    } cases[] = {
        {"username", "Jane Doe", "username=Jane+Doe"},
        {"password", "a&b=c+d", "password=a%26b%3Dc%2Bd"},
        {"p", "50%20off", "p=50%2520off"},
        {"we ird", "~-._", "we+ird=~-._"},
        {"x", "", "x="},
        {"utf8", "\xC3\xA9", "utf8=%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(CreateRequestBody({{c.name, c.value}}), c.body) << c.name;
    EXPECT_EQ(CreateRequestBody({}), "");
    const std::string two = CreateRequestBody({{"a", "1"}, {"b", "2"}});
    // Either order is accepted, so the test does not depend on how the container arranges its
    // pairs.
    EXPECT_TRUE(two == "a=1&b=2" || two == "b=2&a=1") << two;
}

}  // namespace
