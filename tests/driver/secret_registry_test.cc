#include "secret_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tav/core/utils/string_utils.h>

#include "diagnostic_manager.h"
#include "logger.h"

namespace {

// What a text reads as once scrubbed: unchanged texts come back as they were.
std::string Scrubbed(const std::string& text) {
    return SecretRegistry::Scrubbed(text);
}

// Several secrets at once: one inside another, two that overlap, one too short to be registered,
// non-ASCII ones counted in characters; each also as a peer's JSON or XML text escapes it.
TEST(SecretRegistry, EveryRegisteredValueIsStarredWhereverItStands) {
    SecretHold hold;
    hold.HoldOnly(
        {"session-token-1", "token", "abcdefgh", "efghijkl", "xyz", "pässwörd", "日本", "秘密の鍵", "a/b&c\"d'e"});
    struct Case {
        const char* text;
        const char* scrubbed;
    };
    const Case cases[] = {
        {"nothing to hide", "nothing to hide"},
        {"x-crv-security-token:session-token-1\nnext", "x-crv-security-****:****\nnext"},
        // The longer secret holds the shorter: no piece of either is left.
        {"[session-token-1]", "[****]"},
        // Overlapping secrets and secrets side by side are one run of stars.
        {"..abcdefghijkl..", "..****.."},
        {"abcdefghabcdefgh", "****"},
        // Fewer than four characters: never registered, so "xyz" and "日本" (six bytes) stay.
        {"xyz and 日本", "xyz and 日本"},
        {"PWD=pässwörd; key 秘密の鍵!", "PWD=****; key ****!"},
        // Bytes that are not UTF-8 around a secret are left as they are.
        {"\xff"
         "abcdefgh"
         "\xc3",
         "\xff****\xc3"},
        // As a reply's body carries them: JSON (ASCII only, '/' escaped or not) and XML.
        {R"({"message": "bad a/b&c\"d'e or a\/b&c\"d'e, p\u00e4ssw\u00f6rd, \u79d8\u5bc6\u306e\u9375"})",
         R"({"message": "bad **** or ****, ****, ****"})"},
        {"<Message>a/b&amp;c&quot;d&apos;e a/b&amp;c&quot;d&#39;e</Message>", "<Message>**** ****</Message>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Scrubbed(c.text), c.scrubbed) << c.text;
    EXPECT_FALSE(SecretRegistry::IsLongEnough(""));
    EXPECT_FALSE(SecretRegistry::IsLongEnough("abc"));
    EXPECT_TRUE(SecretRegistry::IsLongEnough("abcd"));
}

// The forms of a form body and of a reply's header: percent-encoded, as the SDK's encoder writes a
// form (every byte but letters, digits and "-._~"; a blank as "%20", or as the "+" of a form) and as
// a percent-encoder that keeps '/' does (Python's default), and as a path's or a URI's encoder writes
// it, '+' and the other sub-delimiters kept, hex digits of either case, the text searched through a
// decoding of them for each reading of '+' (one text may hold both); and in Latin-1 where every character fits, as it is
// (starred in a log value before the log escapes a lone byte beyond ASCII) and percent-encoded.
// Other encodings are not known: a text percent-encoded twice, Base64, hexadecimal, another letter
// case.
TEST(SecretRegistry, PercentEncodedAndLatin1FormsAreStarredToo) {
    const std::string assertion = "PHNhbWw+PC9zYW1sPg==";
    const std::string spaced = "open sesame/42";
    const std::string accented = "rd20/SK+Kq=x&<\xc3\xa9>9zz";                    // "é"
    const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe9\x8d\xb5";  // four characters beyond U+00FF
    const auto form = [](const std::string& value) { return Tav::Utils::StringUtils::URLEncode(value.c_str()); };
    SecretHold hold;
    hold.HoldOnly({assertion, spaced, accented, wide});
    const struct {
        std::string text;
        std::string scrubbed;
    } cases[] = {
        {"Action=AssumeRoleWithSAML&SAMLAssertion=" + form(assertion) + "&Version=2011-06-15",
         "Action=AssumeRoleWithSAML&SAMLAssertion=****&Version=2011-06-15"},
        {"client_secret=" + form(spaced) + "&code=open+sesame%2F42", "client_secret=****&code=****"},
        {"refresh_token=" + form(accented) + "&k=" + form(wide), "refresh_token=****&k=****"},
        {"x-echo : rd20/SK+Kq=x&<\xe9>9zz\n", "x-echo : ****\n"},
        // '/' kept, lower-case digits, Latin-1 percent-encoded.
        {"key=rd20/SK%2BKq%3Dx%26%3C%C3%A9%3E9zz, rd20/SK%2bKq%3dx%26%3c%c3%a9%3e9zz, rd20/SK%2BKq=x&<%E9>9zz.",
         "key=****, ****, ****."},
        {"open%20sesame%2f42 PHNhbWw%2bPC9zYW1sPg%3d%3d", "**** ****"},
        // '+' kept: as a path's encoder writes it, beside a form's blank as '+'.
        {"key=rd20%2FSK+Kq=x&%3C%C3%A9%3E9zz, rd20%2fSK+Kq=x&%3c%E9%3e9zz.", "key=****, ****."},
        {"code=open+sesame%2F42&key=rd20%2FSK+Kq%3Dx%26%3C%C3%A9%3E9zz", "code=****&key=****"},
        {"PHNhbWw+PC9zYW1sPg%3D%3D", "****"},
        // An escape next to the value stays.
        {"%41open+sesame/42%42", "%41****%42"},
        {"open%2520sesame%252F42 T1BFTiBTRVNBTUU= 6f70656e20736573616d652f3432 OPEN SESAME/42",
         "open%2520sesame%252F42 T1BFTiBTRVNBTUU= 6f70656e20736573616d652f3432 OPEN SESAME/42"},
    };
    for (const auto& c : cases) EXPECT_EQ(Scrubbed(c.text), c.scrubbed) << c.text;

    std::string line;
    Logger::AppendText(line, "x-echo : rd20/SK+Kq=x&<\xe9>9zz");
    EXPECT_EQ(line, "x-echo : ****");
    hold.Clear();
    line.clear();
    Logger::AppendText(line, "x-echo : rd20/SK+Kq=x&<\xe9>9zz");
    EXPECT_EQ(line, "x-echo : rd20/SK+Kq=x&<\\xe9>9zz");  // what the log showed of it
}

// A peer's JSON may spell each character of a value in its own way: the text is searched through
// one decoding of JSON's escapes, and what is found there is starred with every escape it spans,
// whatever the encoder chose: '/' escaped or not, hex digits of either case, "<", ">" and "&" escaped
// for HTML's sake, every character escaped, a character beyond the BMP as a surrogate pair, quotes
// and backslashes; also the value read as Latin-1 (each byte of its UTF-8 a character, as a Python
// HTTP server reads a header), as it is and escaped. An escape next to the value stays; what no
// decoding joins to the value (a lone surrogate, a backslash before another letter, a text escaped
// twice) is no form of it.
TEST(SecretRegistry, EveryJsonSpellingOfAValueIsStarred) {
    const std::string key = "rd21/SK+Kq=x&<\xc3\xa9>9zz";                 // "é"
    const std::string token = "Geheimnis_\xc3\xa4\xc3\xb6\xc3\xbc_2026";  // "äöü"
    const std::string quoted = "q\"uo\\te\xf0\x9f\x98\x80!";              // U+1F600
    SecretHold hold;
    hold.HoldOnly({key, token, quoted});
    const struct {
        const char* text;
        const char* scrubbed;
    } cases[] = {
        {R"({"message": "key rd21\/SK+Kq=x&<\u00e9>9zz"})", R"({"message": "key ****"})"},
        {R"({"message": "key rd21/SK+Kq=x&<\u00E9>9zz"})", R"({"message": "key ****"})"},
        {R"({"message": "key rd21/SK+Kq=x\u0026\u003c\u00e9\u003e9zz"})", R"({"message": "key ****"})"},
        {R"(\u0072\u0064\u0032\u0031\u002F\u0053\u004b\u002b\u004B\u0071\u003D\u0078\u0026\u003C)"
         R"(\u00e9\u003E\u0039\u007a\u007A)",
         "****"},
        {R"(x\u0041rd21\/SK+Kq=x&<\u00e9>9zz\u0042)", R"(x\u0041****\u0042)"},
        {R"("q\"uo\\te\ud83d\ude00!" "q\u0022uo\u005cte\uD83D\uDE00!")", R"("****" "****")"},
        {"token Geheimnis_\xc3\x83\xc2\xa4\xc3\x83\xc2\xb6\xc3\x83\xc2\xbc_2026.", "token ****."},
        {R"(token Geheimnis_\u00c3\u00a4\u00c3\u00b6\u00c3\u00bc_2026.)", "token ****."},
        {R"(token Geheimnis_\u00e4\u00f6\u00fc_2026.)", "token ****."},
        {R"(rd21\/SK+Kq=x&<\ud800>9zz rd21\/SK+Kq=x&<\q00e9>9zz rd21\\\/SK+Kq=x&<\\u00e9>9zz)",
         R"(rd21\/SK+Kq=x&<\ud800>9zz rd21\/SK+Kq=x&<\q00e9>9zz rd21\\\/SK+Kq=x&<\\u00e9>9zz)"},
    };
    for (const auto& c : cases) EXPECT_EQ(Scrubbed(c.text), c.scrubbed) << c.text;
}

// An XML writer may spell any character as a character reference, decimal or hex (one whose output
// is ASCII does for every character beyond ASCII), and writes '&', '<', '>', '"' and '\'' as
// entities: the text is searched through one decoding of them, and what is found there is starred
// with every reference it spans, whatever the writer chose. A reference next to the value stays;
// what no decoding joins to the value (a reference without its ';', of a surrogate or beyond
// Unicode, an entity's name in another case, a text escaped twice) is no form of it.
TEST(SecretRegistry, EveryXmlSpellingOfAValueIsStarred) {
    const std::string key = "rd24/SK+Kq=x&<\xc3\xa9>9zz";    // "é"
    const std::string quoted = "q\"uo'te\xf0\x9f\x98\x80!";  // U+1F600
    SecretHold hold;
    hold.HoldOnly({key, quoted});
    const struct {
        const char* text;
        const char* scrubbed;
    } cases[] = {
        {"<Message>key &#114;&#100;&#50;&#52;&#47;&#83;&#75;&#43;&#75;&#113;&#61;&#120;&#38;&#60;&#233;&#62;&#57;"
         "&#122;&#122;</Message>",
         "<Message>key ****</Message>"},
        {"<Message>key &#x72;&#x64;&#x32;&#x34;&#x2f;&#x53;&#x4b;&#x2b;&#x4B;&#x71;&#x3d;&#x78;&#x26;&#x3c;&#xe9;"
         "&#x3e;&#x39;&#x7a;&#x7A;</Message>",
         "<Message>key ****</Message>"},
        {"&#X72;&#x64;24&#X2F;SK&#x2B;Kq=x&amp;&lt;&#xE9;&gt;9zz", "****"},
        {"rd24/SK+Kq=x&amp;&lt;&#233;&gt;9zz rd24/SK+Kq=x&#38;&#60;&#x000e9;&#62;9zz", "**** ****"},
        // The last: each byte of the UTF-8 a reference, the value read as Latin-1.
        {"q&quot;uo&apos;te&#128512;! q&#34;uo&#39;te&#x1F600;! q\"uo'te&#xf0;&#x9f;&#x98;&#x80;!", "**** **** ****"},
        {"x&#65;rd24/SK+Kq=x&amp;&lt;&#233;&gt;9zz&#66;", "x&#65;****&#66;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Scrubbed(c.text), c.scrubbed) << c.text;
    for (const char* text : {"rd24/SK+Kq=x&amp;&lt;&#233&gt;9zz", "rd24/SK+Kq=x&amp;&lt;&#xDC00;&gt;9zz",
                             "rd24/SK+Kq=x&amp;&lt;&#x1100e9;&gt;9zz", "rd24/SK+Kq=x&AMP;&lt;&#233;&gt;9zz",
                             "rd24/SK+Kq=x&amp;amp;&lt;&#233;&gt;9zz", "rd24/SK+Kq=x&amp;&lt;&amp;#233;&gt;9zz"}) {
        EXPECT_EQ(Scrubbed(text), text);
    }
}

// A text that ends where a longer one was cut (the SDK's trace keeps a body's first bytes) may end
// with the first part of a secret, which no scrub can find: it is cut back to where a registered
// value or one of its forms would begin, as the text has it or in one of its decodings (JSON, XML,
// percent), or an escape the end cut begins; never inside a value found whole; and left whole when
// its end begins none.
TEST(SecretRegistry, ATextCutShortKeepsNoStartOfASecretAtItsEnd) {
    const std::string key = "rd21/SK+Kq=x&<\xc3\xa9>9zz";
    const std::string token = "Geheimnis_\xc3\xa4\xc3\xb6\xc3\xbc_2026";
    EXPECT_EQ(SecretRegistry::KeptBeforeCut("nothing registered: rd21/SK"), 27u);
    SecretHold hold;
    hold.HoldOnly({key, token, "abcdXYZW", "XYZW1234"});
    const struct {
        std::string text;
        size_t kept;
    } cases[] = {
        {"PPPP PPPP rd21/SK+Kq", 10},
        {"PPPP PPPP rd21/SK+Kq=x&<\xc3", 10},            // inside the UTF-8 of "é"
        {"PPPP PPPP rd21%2FSK%2BKq%3Dx%26%3C%C", 10},    // form-encoded
        {"PPPP PPPP rd21/SK+Kq=x&amp;&l", 10},           // XML
        {"PPPP PPPP rd21/SK+Kq=x&<\xe9", 10},            // Latin-1
        {R"(PPPP PPPP rd21\/SK+Kq=x\u0026\u003c)", 10},  // JSON
        {R"(PPPP PPPP rd21\/SK+Kq=x\u0026\u00)", 10},    // inside an escape
        {R"(PPPP PPPP rd21\/SK+Kq=x\u0026\)", 10},
        {R"(PPPP PPPP \u0047eheimnis_\u00c3\u00a4\u00c3)", 10},  // read as Latin-1, JSON
        {"PPPP PPPP Geheimnis_\xc3\x83\xc2", 10},
        {"PPPP PPPP &#114;&#100;&#50;&#49;&#47;&#83", 10},  // XML, decimal, inside a reference
        {"PPPP PPPP &#x72;&#x64;&#X32;&#x31;&#x2F;", 10},   // XML, hex
        {"PPPP PPPP rd21/SK+Kq=x&am", 10},                  // inside an entity
        {"PPPP PPPP rd21/SK%2BKq%3", 10},                   // percent-encoded, '/' kept
        {"PPPP PPPP rd21%2FSK+Kq%3D", 10},                  // '+' kept
        {"PPPP PPPP rd21/SK%2bKq", 10},                     // lower-case digits
        {"PPPP PPPP rd21/SK%2BKq%3Dx%26%3C%E9", 10},        // Latin-1, percent-encoded
        {"PPPP PPPP 100%", 13},                             // a percent sign may begin an escape
        {"PPPP PPPP &#", 10},
        {R"(PPPP PPPP \ud83d)", 10},  // a first surrogate: its second may follow
        {"PPPP PPPP r", 10},          // one byte may begin a secret too
        // A value whole at the end, whose end begins another: before the whole one.
        {"PPPP PPPP abcdXYZW", 10},
        {"PPPP PPPP abcdXYZ", 10},
        // Ends that begin no secret, and secrets found whole: kept.
        {"PPPP PPPP rd21/SK+Kq=x&<\xc3\xa9>9zz", 30},
        {"PPPP PPPP rd21/SK+Kq=x&<\xc3\xa9>9zz done", 35},
        {R"(PPPP PPPP \u00e9\/\\)", 20},
        {"PPPP PPPP &#120;&amp;%41+", 25},
        {"PPPP PPPP", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t kept = SecretRegistry::KeptBeforeCut(c.text);
        EXPECT_EQ(kept, c.kept);
        // What is kept, scrubbed, holds no piece of a secret.
        const std::string shown = Scrubbed(c.text.substr(0, kept));
        for (const std::string& piece :
             {std::string("rd21"), std::string("Kq"), std::string("Geheim"), std::string("abcd"), std::string("XYZ")}) {
            EXPECT_EQ(shown.find(piece), std::string::npos) << shown;
        }
    }
}

// Holders count: a value two holders registered stays until both let it go; a bounded holder lets
// its oldest value go; HoldOnly keeps a value held before and after without a gap; nothing
// registered leaves every text as it is.
TEST(SecretRegistry, AValueStaysRegisteredWhileAnyHolderKeepsIt) {
    {
        SecretHold first;
        first.Keep("shared-secret");
        {
            SecretHold second;
            second.Keep("shared-secret");
        }
        EXPECT_EQ(Scrubbed("a shared-secret"), "a ****");
        first.HoldOnly({"shared-secret", "other-secret"});
        EXPECT_EQ(Scrubbed("shared-secret other-secret"), "**** ****");
        first.Clear();
        EXPECT_EQ(Scrubbed("a shared-secret"), "a shared-secret");
    }
    SecretHold bounded(2);
    bounded.Keep("first-token");
    bounded.Keep("second-token");
    bounded.Keep("first-token");  // the latest again
    bounded.Keep("third-token");
    EXPECT_EQ(Scrubbed("first-token second-token third-token"), "**** second-token ****");
    bounded.Clear();
    std::string out = "untouched";
    EXPECT_FALSE(SecretRegistry::Scrub("first-token", out));
    EXPECT_EQ(out, "untouched");
}

// The two places that texts pass before they leave: a diagnostic record, and each value of a log
// line, scrubbed before the log's cut, so that a secret across the cut leaves no piece of itself.
TEST(SecretRegistry, RecordsAndLogValuesAreScrubbedBeforeTheCut) {
    const std::string secret = "s3cr3t/key+value";
    SecretHold hold;
    hold.Keep(secret);

    DiagnosticManager area;
    area.InsertDiagnosticRecord("28000", "refused: key " + secret);
    area.InsertDiagnosticRecord("HY0", "refused: key " + secret);
    const std::vector<StatusRecord> records = area.GetStatusRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "refused: key ****");
    EXPECT_EQ(records[1].message, "HY0: refused: key ****");

    constexpr size_t kCap = Logger::kMaxValueBytes;
    const struct {
        std::string value;
        std::string written;
    } cases[] = {
        {"line\n" + secret, "line\\n****"},
        // The secret starts three bytes before the cut: only stars reach the line.
        {std::string(kCap - 3, 'a') + secret + "tail", std::string(kCap - 3, 'a') + "***[... 5 more bytes]"},
    };
    for (const auto& c : cases) {
        std::string line;
        Logger::AppendText(line, c.value);
        EXPECT_EQ(line, c.written);
    }

    // The SDK bridge's line that needs no escaping, written as it came otherwise, and a notice on
    // standard error.
    char dir[] = "/tmp/quarry-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    {
        Logger logger([&dir](const std::string& key) {
            return key == "LogLevel" ? "TRACE" : key == "LogPath" ? dir : "";
        });
        logger.LogTavSdkInfo("[DEBUG] reply: " + secret + "\n");
        // Escaped as a reply's JSON spells it, three bytes before the log's cut of the line.
        const std::string head = "[DEBUG] (DataIn) ";
        logger.LogTavSdkInfo(head + std::string(kCap - head.size() - 3, 'b') + "s3cr3t\\/key+value tail\n");
        logger.log(LogLevel::ERROR, "a.cc", 1, "F", "Exception:", "key " + secret);
        std::ifstream in(logger.GetFilePath());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("[DEBUG] reply: ****\n"), std::string::npos) << text;
        EXPECT_NE(text.find("F: Exception: key **** \n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(kCap - head.size() - 3, 'b') + "***[... 6 more bytes]\n"), std::string::npos);
        EXPECT_EQ(text.find("s3cr"), std::string::npos);
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        std::remove(logger.GetFilePath().c_str());
    }
    rmdir(dir);
    testing::internal::CaptureStderr();
    Logger::ReportFailure(("cannot write " + secret).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception from logger: cannot write ****\n");
}

}  // namespace
