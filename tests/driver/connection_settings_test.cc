/*
 * Covers the path of a connection key through the driver. A connection string is parsed into a
 * KeyMap, ConnectionSettings lays it over the data source entry and the defaults, typed getters
 * read it, and BuildConnectionOutputString writes it back as a string. Other tests cover which
 * keys are secret, reading data sources through a fake reader or a temporary odbc.ini, and whether
 * the documentation page lists the same keys as the code. The profile reader override and the
 * ODBCINI variable belong to the whole process, so the tests that change them put them back.
 */
#include "connection_settings.h"
#include "driver.h"
#include "driver_overrides.h"
#include "text_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One input with either the pairs it must give or the exact error text it must raise.
struct ParseCase {
    const char* input;
    std::vector<std::pair<std::string, std::string>> expected;  // ignored when error is set
    const char* error;
};

// Blanks around a bare value are trimmed and braces keep a value verbatim, but only when the brace
// comes first, so x{y} is plain text. Inside braces "}}" stands for one "}": in {}}} the first two
// give "}" and the third closes. Of DRIVER, DSN and FILEDSN, the one that comes first in the
// string wins and the later one is dropped.
TEST(ConnectionStringGrammar, ParsesOrRejectsEachForm) {
    const char* kKey = "Parsing error: key couldn't be found!";
    const char* kBrace = "Parsing error: brace couldn't be found!";
    const char* kSemi = "Parsing error: semicolon couldn't be found!";
    const std::vector<ParseCase> cases = {
        {"", {}, nullptr},
        {";;;", {}, nullptr},
        {" \t\r\n", {}, nullptr},
        {" ;", {}, kKey},
        {"A=1; ;B=2", {}, kKey},
        {"A=1;B", {}, kKey},
        {"A=1;", {{"A", "1"}}, nullptr},
        {"A=1", {{"A", "1"}}, nullptr},
        {"UID=a;uid=b", {{"UID", "a"}}, nullptr},
        {"PWD={a;b=c}", {{"PWD", "a;b=c"}}, nullptr},
        {"PWD={ x }", {{"PWD", " x "}}, nullptr},
        {"PWD= x ", {{"PWD", "x"}}, nullptr},
        {"PWD={a}  ;UID=u", {{"PWD", "a"}, {"UID", "u"}}, nullptr},
        {"PWD={a}x", {}, kSemi},
        {"PWD={a", {}, kBrace},
        {"PWD={", {}, kBrace},
        {"PWD={a}}", {}, kBrace},  // "}}" is an escaped brace, so nothing closes
        {"PWD={a}}b};X=1", {{"PWD", "a}b"}, {"X", "1"}}, nullptr},
        {"PWD={}}}", {{"PWD", "}"}}, nullptr},
        {"Key=", {{"Key", ""}}, nullptr},
        {"Key=   ", {{"Key", ""}}, nullptr},
        {"a==b", {{"a", "=b"}}, nullptr},
        {"a=x{y}", {{"a", "x{y}"}}, nullptr},
        {"my key =v", {{"my key", "v"}}, nullptr},
        {"=x", {{"", "x"}}, nullptr},
        {"DRIVER=x;DSN=y", {{"DRIVER", "x"}}, nullptr},
        {"DSN=y;DRIVER=x", {{"DSN", "y"}}, nullptr},
        {"FILEDSN=f;dsn=y", {{"FILEDSN", "f"}}, nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.error != nullptr) {
            // All three errors are the same exception type, so the text is compared to tell which
            // rule refused the input.
            try {
                CreateAttrFromString(c.input);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(c.error, e.what());
            }
            continue;
        }
        const KeyMap map = CreateAttrFromString(c.input);
        // The loop below looks up just the expected keys; the equal size is what rules out extra
        // ones.
        ASSERT_EQ(c.expected.size(), map.size());
        for (const auto& [key, value] : c.expected) {
            // Lookup ignores letter case, as "UID=a;uid=b" giving one entry shows, so the stored
            // spelling needs its own check.
            auto it = map.find(key);
            ASSERT_NE(it, map.end()) << key;
            EXPECT_EQ(key, it->first);  // first spelling kept
            EXPECT_EQ(value, it->second);
        }
    }
}

// A flag is true only for the exact text "1". A key counts as missing when it is absent or empty,
// and then reads as 0, unless a default applies: RequestTimeout is not in the string and still
// gives 10000.
TEST(ConnectionSettings, TypedGettersAndMissingKeys) {
    ConnectionSettings s(CreateAttrFromString("Flag=1;Up=TRUE;Yes=yes;Zero1=01;Sp1={ 1};E=;N= 42;M=-7;"), {});
    EXPECT_TRUE(s.GetAsBool("flag"));
    EXPECT_FALSE(s.GetAsBool("Up"));
    EXPECT_FALSE(s.GetAsBool("Yes"));
    EXPECT_FALSE(s.GetAsBool("Zero1"));
    EXPECT_FALSE(s.GetAsBool("Sp1"));  // " 1" kept verbatim in braces
    EXPECT_FALSE(s.GetAsBool("absent"));
    EXPECT_TRUE(s.IsParamMissing("E"));
    EXPECT_TRUE(s.IsParamMissing("absent"));
    EXPECT_FALSE(s.IsParamMissing("n"));
    EXPECT_EQ(42, s.GetAsInteger("N"));
    EXPECT_EQ(-7, s.GetAsInteger("M"));
    EXPECT_EQ(0, s.GetAsInteger("E"));
    EXPECT_EQ(0, s.GetAsInteger("absent"));
    EXPECT_EQ(10000, s.GetAsInteger("RequestTimeout"));
}

TEST(ConnectionSettings, GetAsIntegerRefusesWhatIsNotAWholeNumberInRange) {
    // The first value is 2^32 + 1, which would pass as 1 if it were cut to 32 bits. "42 " is
    // refused because SetParameter stores the text as given; the parser, which trims bare values,
    // is not involved here.
    for (const char* bad :
         {"4294967297", "2147483648", "-2147483649", "99999999999999999999", "42 ", "12abc", "abc", "-", "1.5"}) {
        SCOPED_TRACE(bad);
        ConnectionSettings s;
        s.SetParameter("RequestTimeout", bad);
        try {
            s.GetAsInteger("RequestTimeout");
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string text = e.what();
            // The message must name both the key and the refused text, so that a user can find the
            // setting to correct.
            EXPECT_NE(std::string::npos, text.find("RequestTimeout")) << text;
            EXPECT_NE(std::string::npos, text.find(bad)) << text;
        }
    }
    ConnectionSettings s;
    s.SetParameter("A", "2147483647");
    s.SetParameter("B", "-2147483648");
    EXPECT_EQ(2147483647, s.GetAsInteger("A"));
    // Written as a subtraction because 2147483648 on its own does not fit an int, so the lowest
    // value has no direct literal.
    EXPECT_EQ(-2147483647 - 1, s.GetAsInteger("B"));
}

// Schema is given in all three layers and the string's value wins; Workgroup is given in two and
// the data source's value wins; AuthenticationType comes from the defaults alone.
TEST(ConnectionSettings, PrecedenceDefaultsThenDataSourceThenString) {
    KeyMap dataSource{{"Workgroup", "dsnwg"}, {"Schema", "dsnschema"}, {"TavRegion", "dsn-region"}};
    ConnectionSettings s(CreateAttrFromString("schema=cs;Catalog=;X=1"), dataSource);
    EXPECT_EQ("dsnwg", s.GetParameter("Workgroup"));
    EXPECT_EQ("cs", s.GetParameter("Schema"));
    EXPECT_EQ("dsn-region", s.GetParameter("TavRegion"));
    EXPECT_TRUE(s.IsParamMissing("Catalog"));  // empty string value replaces the default
    EXPECT_EQ("1", s.GetParameter("x"));
    EXPECT_EQ("Warden Credentials", s.GetParameter("AuthenticationType"));
    // Construction leaves ResultFetcher unset; UpgradeParameters fills it in later.
    EXPECT_TRUE(s.IsParamMissing("ResultFetcher"));
}

TEST(ConnectionSettings, DefaultsAreTheTwentyFive) {
    ConnectionSettings s;
    // A default-constructed object holds no keys, so the defaults have to be asked for.
    s.SetDefaultValues();
    const KeyMap expected = {{"AuthenticationType", "Warden Credentials"},
                             {"CaskOutputEncOption", "NOT_SET"},
                             {"Catalog", "TavDataCatalog"},
                             {"Schema", "default"},
                             {"Workgroup", "primary"},
                             {"RowsToFetchPerBlock", "10000"},
                             {"CaskResultBlockSize", "67108864"},
                             {"UseMultipleCaskThreads", "0"},
                             {"timeout", "120"},
                             {"portico_oidc_timeout", "120"},
                             {"ReusedResultMaxAgeInMinutes", "60"},
                             {"MinQueryExecutionPollingInterval", "100"},
                             {"ConnectionTimeout", "0"},
                             {"RequestTimeout", "10000"},
                             {"MaxQueryExecutionPollingInterval", "60000"},
                             {"QueryExecutionPollingIntervalMultiplier", "2"},
                             {"MaxPollDuration", "1800000"},
                             {"VerifySSL", "1"},
                             {"UseSingleCatalogAndSchema", "0"},
                             {"okta_cache", "0"},
                             {"StringColumnLength", "255"},
                             {"ComplexTypeColumnLength", "65535"},
                             {"UseQueryToListTables", "1"},
                             {"UseWCharForStringTypes", "0"},
                             {"JwtTipFileCache", "0"}};
    // Whole maps are compared, so a default that is added, removed or changed in the code must be
    // changed here too.
    EXPECT_EQ(expected, s.GetParameters());
}

// An empty value in the source still replaces the target's value, and the key matches in any
// letter case. Keys the source does not have stay in the target.
TEST(ConnectionSettings, MergeOverridesAndKeepsOtherKeys) {
    ConnectionSettings target;
    target.SetParameter("Old", "kept");
    target.SetParameter("Catalog", "mine");
    target.SetEngineVersion("v3");
    target.SetOdbcVersion(3);
    ConnectionSettings source;
    source.SetParameter("catalog", "");
    source.SetParameter("New", "n");
    target.Merge(source);
    EXPECT_EQ("kept", target.GetParameter("Old"));
    EXPECT_TRUE(target.IsParamMissing("Catalog"));
    EXPECT_EQ("n", target.GetParameter("NEW"));
    // The source never set a version, and merging it must not blank out the target's.
    EXPECT_EQ("v3", target.GetEngineVersion());
    EXPECT_EQ(3, target.GetOdbcVersion());
    ConnectionSettings copy(target);
    EXPECT_EQ(target.GetParameters(), copy.GetParameters());
    EXPECT_EQ("v3", copy.GetEngineVersion());
}

// An explicit ResultFetcher beats the older switches, and of those the Cask one beats streaming.
// GetQueryResults needs both switches set to 0: with just one at 0 the result is "auto". A value
// such as "true" does not count as on.
TEST(ConnectionSettings, LegacyKeysAndDeprecatedResultKeys) {
    struct Case {
        const char* input;
        const char* fetcher;
    };
    const Case cases[] = {
        {"EnableCaskFetcher=0;UseResultsetStreaming=0", "GetQueryResults"},
        {"EnableCaskFetcher=1;UseResultsetStreaming=1", "Cask"},
        {"EnableCaskFetcher=1", "Cask"},
        {"UseResultsetStreaming=1", "GetQueryResultsStream"},
        {"EnableCaskFetcher=true", "auto"},
        {"EnableCaskFetcher=0", "auto"},
        {"", "auto"},
        {"EnableCaskFetcher=1;ResultFetcher=auto", "auto"},
        {"ResultFetcher=GetQueryResultsStream;EnableCaskFetcher=1", "GetQueryResultsStream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ConnectionSettings s(CreateAttrFromString(c.input), {});
        // The older switches are translated in this call and not in the constructor, so reading
        // ResultFetcher before it would find nothing.
        s.UpgradeParameters();
        EXPECT_EQ(c.fetcher, s.GetParameter("ResultFetcher"));
    }
    ConnectionSettings legacy(CreateAttrFromString("MetadataRetrievalMethod=proxyapi;QueryExternalCatalogs=0"), {});
    // Here the constructor does the translation: proxyapi forces QueryExternalCatalogs to 1, even
    // over the explicit 0 in the same string.
    EXPECT_EQ("1", legacy.GetParameter("QueryExternalCatalogs"));
    EXPECT_EQ("proxyapi", legacy.GetParameter("MetadataRetrievalMethod"));
    ConnectionSettings other(CreateAttrFromString("MetadataRetrievalMethod=Query"), {});
    EXPECT_TRUE(other.IsParamMissing("QueryExternalCatalogs"));
}

TEST(ConnectionOutputString, ListsNonEmptyValuesAndParsesBack) {
    ConnectionSettings s(CreateAttrFromString("UID=u;PWD=p;Schema="), {});
    const std::string out = BuildConnectionOutputString(s);
    EXPECT_NE(std::string::npos, out.find("PWD=p;")) << out;
    EXPECT_NE(std::string::npos, out.find("UID=u;")) << out;
    // The leading semicolon matters, because the default key UseSingleCatalogAndSchema is in the
    // output too and also ends in "Schema=". The empty Schema replaced its default and is then
    // left out.
    EXPECT_EQ(std::string::npos, out.find(";Schema=")) << out;
    // Keys come out in sorted order, not in the order given: UID was written first in the input.
    // That is also why AuthenticationType opens the string.
    EXPECT_LT(out.find("PWD=p;"), out.find("UID=u;"));
    EXPECT_EQ(0u, out.find("AuthenticationType=Warden Credentials;")) << out;

    // Values that would break the string or inject keys come back unchanged.
    ConnectionSettings tricky;
    // Written without braces, the value of A would be parsed back as A=x followed by a new key
    // UID=evil. Closing braces test the doubling rule, and the blanks in D and E would be trimmed
    // from a bare value.
    const KeyMap values = {{"A", "x;UID=evil"}, {"B", "{braced}"}, {"C", "}"},    {"D", " lead"},
                           {"E", "trail\t"},    {"F", "a=b"},      {"G", "}}{{"}, {"H", "plain value"}};
    for (const auto& [k, v] : values) tricky.SetParameter(k, v);
    const KeyMap parsed = CreateAttrFromString(BuildConnectionOutputString(tricky));
    // Equal maps show both that the values survived and that no key was added.
    EXPECT_EQ(values, parsed);
    ConnectionSettings empty;
    // Settings without keys give an empty string, not a lone semicolon.
    EXPECT_EQ("", BuildConnectionOutputString(empty));
}

// The check ignores letter case and also finds pwd, token or secret inside a longer name, so a key
// the driver does not know, such as MyPwdField, is masked as well.
TEST(ConnectionSettings, SecretKeysAreMaskedInTheLog) {
    for (const char* key : {"PWD", "pwd", "ProxyPWD", "client_secret", "UID", "client_id", "web_identity_token",
                            "CaskOutputEncKeywardKey", "SessionToken", "MyPwdField", "refresh_TOKEN", "AppSecret"}) {
        EXPECT_TRUE(IsSecretConnectionKey(key)) << key;
    }
    for (const char* key : {"Schema", "TavRegion", "ProxyHost", "Workgroup"}) {
        EXPECT_FALSE(IsSecretConnectionKey(key)) << key;
    }
}

// What a connection registers, so that no record or log line shows it (secret_registry.h): the
// values of the keys that hold a secret a service's reply may repeat. A user's or a client's name,
// masked in the log as the others, is no such secret.
TEST(ConnectionSettings, SecretValuesAreThoseOfTheSecretKeys) {
    // Every value is different, so the result shows exactly which keys were picked.
    ConnectionSettings settings;
    const std::pair<const char*, const char*> keys[] = {{"PWD", "pwd-value"},
                                                        {"SessionToken", "token-value"},
                                                        {"client_secret", "client-secret"},
                                                        {"web_identity_token", "jwt-value"},
                                                        {"ProxyPWD", "proxy-value"},
                                                        {"UID", "user-name"},
                                                        {"client_id", "client-name"},
                                                        {"CaskOutputEncKeywardKey", "key-locus"},
                                                        {"Schema", "default"}};
    for (const auto& [key, value] : keys) settings.SetParameter(key, value);
    std::vector<std::string> values = SecretValuesOf(settings);
    // Sorted so that the comparison does not depend on the order in which the values are
    // collected.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values,
              (std::vector<std::string>{"client-secret", "jwt-value", "proxy-value", "pwd-value", "token-value"}));
}

// The installer's answer is taken as returned: its length, its failures
// and its "unknown" sentinel.
int FakeReader(const char*, const char* key, const char* defaultValue, char* buffer, int size, const char*) {
    const std::string k = key;
    // Like the installer, it answers with the caller's default for a key it has no entry for.
    std::string value = defaultValue;
    if (k == "TavRegion") value = "us-test-2";
    if (k == "Schema") value = "unknown";
    // Returns before touching the buffer, so a caller that ignored the -1 would read whatever the
    // buffer held.
    if (k == "Workgroup") return -1;
    if (k == "Catalog") value = std::string(5000, 'c');  // longer than the buffer
    // One byte is kept for the terminator: of the 5000 characters, a 4096-byte buffer takes 4095,
    // the length the test below expects.
    const int n = std::min<int>(static_cast<int>(value.size()), size - 1);
    std::memcpy(buffer, value.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}

TEST(DataSourceReader, SentinelFailureAndLength) {
    Driver::Overrides().SetProfileReader(&FakeReader);
    const KeyMap entry = CreateAttrFromDSN("Any");
    // Removed before the comparison, so that later tests read through the installer again even
    // when this one fails.
    Driver::Overrides().SetProfileReader(nullptr);
    // "unknown" and a failed read leave no entry at all, and neither do keys answered with the
    // default, so the settings layered under this map can show through. The long value is kept at
    // the length the reader returned.
    EXPECT_EQ((KeyMap{{"TavRegion", "us-test-2"}, {"Catalog", std::string(4095, 'c')}}), entry);
}

// A data source entry read through the driver manager's installer from a
// temporary odbc.ini.
class DataSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/quarry_dsn_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        path_ = dir_ + "/odbc.ini";
        std::ofstream ini(path_);
        ini << "[ODBC Data Sources]\nQuarryTest=Corvane Quarry\n\n"
               "[QuarryTest]\nTavRegion=us-test-1\nWorkgroup=\nSchema=unknown\nCatalog=cat;x\n"
               "LogPath=/var/log/quarry\nUnlisted=1\nEnableCaskFetcher=1\n\n"
               "[QUARRY_WIDE_SETTINGS]\nLogPath=/var/log/quarry\n";
        // Closed here so that the whole file is on disk before the installer reads it.
        ini.close();
        const char* old = getenv("ODBCINI");
        hadOld_ = old != nullptr;
        // Copied into a string, because the pointer from getenv may stop being valid once setenv
        // changes the variable.
        if (hadOld_) old_ = old;
        setenv("ODBCINI", path_.c_str(), 1);
    }
    void TearDown() override {
        // Tells an unset variable from an empty one, so the environment ends exactly as it was
        // found.
        if (hadOld_) {
            setenv("ODBCINI", old_.c_str(), 1);
        } else {
            unsetenv("ODBCINI");
        }
        unlink(path_.c_str());
        // rmdir removes only an empty directory, so the file has to go first.
        rmdir(dir_.c_str());
    }
    std::string dir_, path_, old_;
    bool hadOld_ = false;
};

TEST_F(DataSourceTest, EntryFillsSettingsBelowTheConnectionString) {
    // Schema is in both places and the string wins. Catalog shows that an entry's value is not
    // parsed as a connection string: "cat;x" keeps its semicolon without braces.
    ConnectionSettings s = BuildConnectionSettingsFromString("DSN=QuarryTest;Schema=cs");
    EXPECT_EQ("us-test-1", s.GetParameter("TavRegion"));
    EXPECT_EQ("primary", s.GetParameter("Workgroup"));  // empty entry keeps the default
    EXPECT_EQ("cs", s.GetParameter("Schema"));
    EXPECT_EQ("cat;x", s.GetParameter("Catalog"));
    EXPECT_TRUE(s.IsParamMissing("Unlisted"));  // not one of the data source keys
    EXPECT_EQ("1", s.GetParameter("EnableCaskFetcher"));

    ConnectionSettings unknownSchema = BuildConnectionSettingsFromString("DSN=QuarryTest");
    // The entry says "unknown", which counts as no value, so the default remains.
    EXPECT_EQ("default", unknownSchema.GetParameter("Schema"));

    // DRIVER before DSN drops the DSN, so no entry is read.
    ConnectionSettings noDsn = BuildConnectionSettingsFromString("DRIVER=x;DSN=QuarryTest");
    EXPECT_TRUE(noDsn.IsParamMissing("TavRegion"));
    // A source that does not exist gives an empty map and no exception.
    EXPECT_TRUE(CreateAttrFromDSN("NoSuchSource").empty());
}

TEST_F(DataSourceTest, DriverWideSettingsKeepEveryCharacter) {
    EXPECT_EQ("/var/log/quarry", GetDriverAttributeFromReg("LogPath"));
    // The section has no LogLevel line, and a missing attribute reads as "".
    EXPECT_EQ("", GetDriverAttributeFromReg("LogLevel"));
    ConnectionSettings s;
    s.SetParameter("LogLevel", "TRACE");
    // The failed write is reported by an exception, so a caller has to be ready for one.
    EXPECT_THROW(WriteDriverSettingsToReg(s), std::runtime_error);
}

// docs/using.md tells users what each connection key does. Its key tables are
// those headed by the line below; each row names one key, in backticks, in its
// first cell. Together they list every key the driver reads, each once, and
// no other. Only the keys are held to the code: which of the page's tables
// (sections) a row stands in, and what its other cells say, are not checked.
constexpr const char kKeyTableHeader[] = "| key | default | values | what it does |";

// The line number counts from 1 and is carried along for failure messages.
struct ListedKey {
    std::string key;
    int line;
};

// The keys of the page's key tables, and the rows that name no single key.
struct KeyTables {
    std::vector<ListedKey> keys;
    std::vector<std::string> malformed;  // "<line>: <text>"
    // Kept apart from the keys, so that a page without any key table gets one clear message
    // instead of a failure for every key.
    int tables = 0;
};

// The key a row's first cell names ("`key`"), or "" when it names none.
std::string KeyOfRow(const std::string& row) {
    // The search starts after the row's leading bar, which ReadKeyTables has already made sure is
    // there.
    const size_t end = row.find('|', 1);
    if (end == std::string::npos) return "";
    const std::string cell = TrimBlanks(row.substr(1, end - 1));
    // Three characters are the least that can hold a key. Without the size test a lone backtick
    // would count as both the opening and the closing one, and the substr length below would wrap
    // around.
    if (cell.size() < 3 || cell.front() != '`' || cell.back() != '`') return "";
    const std::string key = cell.substr(1, cell.size() - 2);
    // A cell such as `a`, `b` also starts and ends with a backtick; the backticks left inside it
    // give it away as naming more than one key.
    return key.find_first_of("` ") == std::string::npos ? key : "";
}

// Reads the page in one pass. The header line opens a table, the next line is skipped as the
// separator, and each further line that starts with a bar is a row, until another line closes the
// table. Tables with other headings are passed over.
KeyTables ReadKeyTables(std::istream& page) {
    KeyTables found;
    std::string text;
    int line = 0;
    bool inTable = false;
    bool separatorSeen = false;
    while (std::getline(page, text)) {
        ++line;
        const std::string trimmed = TrimBlanks(text);
        if (trimmed == kKeyTableHeader) {
            inTable = true;
            // Reset for each table, or the separator of the second one would be reported as a
            // malformed row.
            separatorSeen = false;
            ++found.tables;
            continue;
        }
        if (!inTable) continue;
        // The empty test comes first because it guards the look at the first character.
        if (trimmed.empty() || trimmed[0] != '|') {
            inTable = false;
            continue;
        }
        if (!separatorSeen) {
            separatorSeen = true;
            continue;
        }
        // A row without a usable key is recorded instead of skipped, so a typing slip on the page
        // shows up at its line and not just as a missing key.
        const std::string key = KeyOfRow(trimmed);
        if (!key.empty()) {
            found.keys.push_back({key, line});
        } else {
            found.malformed.push_back(std::to_string(line) + ": " + trimmed);
        }
    }
    return found;
}

// Compares the two lists in both directions: a key the driver reads must be on the page, and a key
// on the page must be one the driver reads. Failures do not stop the test, so one run names all
// differences.
TEST(ConnectionKeysPage, ListsEveryKeyTheDriverReadsOnceAndNoOther) {
    const std::string path = QUARRY_USING_PAGE;
    std::ifstream page(path);
    ASSERT_TRUE(page) << "cannot read " << path;
    const KeyTables tables = ReadKeyTables(page);
    ASSERT_GT(tables.tables, 0) << path << " has no key table (a table headed \"" << kKeyTableHeader << "\")";
    for (const std::string& row : tables.malformed) {
        ADD_FAILURE() << path << ":" << row
                      << "\n  a key table's row must name one key, in backticks, in its first cell";
    }

    // This map is case-sensitive, unlike KeyMap, so the page must spell each key exactly as the
    // code does.
    std::map<std::string, int> listed;  // key -> first line
    for (const ListedKey& entry : tables.keys) {
        // When the key is already present, emplace leaves the first line in place and returns it,
        // which is how the message can name both lines.
        const auto [it, added] = listed.emplace(entry.key, entry.line);
        if (!added) {
            ADD_FAILURE() << path << ":" << entry.line << ": " << entry.key << " is listed again (first on line "
                          << it->second << ")";
        }
    }
    // A key newly added to Keywords() is picked up here by itself and fails the test until the
    // page lists it.
    std::vector<std::string> read;
    for (std::string_view key : Keywords()) read.emplace_back(key);
    // Read from the connection string alone, so not among the data source's keys
    // (ConnectionSettings::ReplaceLegacyConnectionParameters).
    read.emplace_back("MetadataRetrievalMethod");
    for (const std::string& key : read) {
        if (listed.count(key) == 0) {
            ADD_FAILURE() << "the driver reads the connection key " << key << ", which no key table of " << path
                          << " lists";
        }
    }
    for (const auto& [key, line] : listed) {
        if (std::find(read.begin(), read.end(), key) == read.end()) {
            ADD_FAILURE() << path << ":" << line << " lists the connection key " << key
                          << ", which the driver does not read";
        }
    }
}

}  // namespace
