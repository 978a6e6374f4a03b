// Profile files: the grammar with its recoverable and fatal errors, sub-properties, the default-profile
// rules of configuration files, merging, file paths with "~" and the active profile name.
#include "sdkutils_test_support.h"
#include "support/scoped_env.h"

#include <tav/sdkutils/tav_profile.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

namespace {

using quarry_test::ScopedEnv;
using sdkutils_test::Cur;

// Owns every collection a test obtains through Parse or Keep. Tests can therefore reuse one
// pointer for several parses, or stop at a failed ASSERT, and still leak nothing.
class ProfileTest : public sdkutils_test::SdkutilsTest {
  protected:
    // Collections go first, while the library and the capturing logger are still up; the base
    // TearDown then removes both.
    void TearDown() override {
        for (tav_profile_collection *c : m_collections) {
            tav_profile_collection_release(c);
        }
        sdkutils_test::SdkutilsTest::TearDown();
    }

    // Returns null when the parse fails, and records only real collections, so the release loop in
    // TearDown never sees a null.
    tav_profile_collection *Parse(const std::string &text, tav_profile_source_type source) {
        tav_byte_buf buf = tav_byte_buf_from_array(text.data(), text.size());
        tav_profile_collection *collection = tav_profile_collection_new_from_buffer(allocator(), &buf, source);
        if (collection != nullptr) {
            m_collections.push_back(collection);
        }
        return collection;
    }

    // Hands a collection made by a merge or a file load to the fixture. Don't pass one that came
    // from Parse: it would be listed twice and released twice.
    tav_profile_collection *Keep(tav_profile_collection *collection) {
        if (collection != nullptr) {
            m_collections.push_back(collection);
        }
        return collection;
    }

    // name -> value of every property of a profile (section 0), or "<missing>" when absent.
    std::string
    Get(const tav_profile_collection *collection,
        const std::string &profile,
        const std::string &property,
        tav_profile_section_type section = TAV_PROFILE_SECTION_TYPE_PROFILE) {
        // The three outcomes stay distinct: "<no profile>" when the section is absent, "<missing>"
        // when only the property is, and an empty string for a property that exists without a
        // value. Key strings are needed only during the lookup and are destroyed right after it.
        tav_string *name = tav_string_new_from_c_str(allocator(), profile.c_str());
        const tav_profile *p = tav_profile_collection_get_section(collection, section, name);
        tav_string_destroy(name);
        if (p == nullptr) {
            return "<no profile>";
        }
        tav_string *key = tav_string_new_from_c_str(allocator(), property.c_str());
        const tav_profile_property *prop = tav_profile_get_property(p, key);
        tav_string_destroy(key);
        return prop ? tav_string_c_str(tav_profile_property_get_value(prop)) : "<missing>";
    }

    // Walks from profile to property to sub-property and stops at the first null. Unlike Get, it
    // answers "<missing>" whichever step failed, so that result alone doesn't prove the profile
    // exists.
    std::string
    Sub(const tav_profile_collection *collection,
        const std::string &profile,
        const std::string &property,
        const std::string &sub) {
        tav_string *name = tav_string_new_from_c_str(allocator(), profile.c_str());
        tav_string *key = tav_string_new_from_c_str(allocator(), property.c_str());
        tav_string *sub_key = tav_string_new_from_c_str(allocator(), sub.c_str());
        const tav_profile *p = tav_profile_collection_get_profile(collection, name);
        const tav_profile_property *prop = p ? tav_profile_get_property(p, key) : nullptr;
        const tav_string *value = prop ? tav_profile_property_get_sub_property(prop, sub_key) : nullptr;
        tav_string_destroy(name);
        tav_string_destroy(key);
        tav_string_destroy(sub_key);
        // The value is still readable after the three keys are destroyed because it belongs to the
        // collection; the returned std::string is a copy.
        return value ? tav_string_c_str(value) : "<missing>";
    }

    // One entry for each reference that TearDown has to release.
    std::vector<tav_profile_collection *> m_collections;
};

TEST_F(ProfileTest, PropertiesCommentsAndContinuations) {
    // The text mixes line endings, blank lines and both comment marks on purpose. An indented line
    // continues the property above it, and what it means depends on whether that property had a
    // value: "multi" has one, "cask" doesn't.
    const std::string text = "# comment\n"
                             "; another\n"
                             "\n"
                             "   \n"
                             "[default]\r\n"
                             "region=eu-west-1\n"
                             "output = json ; trailing comment\n"
                             "key_id = AK#IA  # comment\n"
                             "comment_only = # nothing here\n"
                             "multi = first\n"
                             "   second line\n"
                             "\tthird ; kept\n"
                             "cask =\n"
                             "  max_concurrent_requests = 10\n"
                             "  signature_version=v4\n"
                             "  max_concurrent_requests = 20\n"
                             "[default]\n"
                             "region = us-east-1\n"
                             "[portico-session corp]\n"
                             "start_url = https://corp.example\n";
    tav_profile_collection *c = Parse(text, TAV_PST_CONFIG);
    ASSERT_NE(c, nullptr);
    // The two [default] headers count once, and the portico-session section is counted under its
    // own type rather than as a profile.
    EXPECT_EQ(tav_profile_collection_get_profile_count(c), 1u);
    EXPECT_EQ(tav_profile_collection_get_section_count(c, TAV_PROFILE_SECTION_TYPE_PORTICO_SESSION), 1u);
    // Two sections of the same name merge; the later property replaces the earlier one.
    EXPECT_EQ(Get(c, "default", "region"), "us-east-1");
    // A comment mark after whitespace ends the value, so "json ; trailing comment" gives "json".
    // In "AK#IA" no whitespace precedes the mark, so it stays part of the value.
    EXPECT_EQ(Get(c, "default", "output"), "json");
    EXPECT_EQ(Get(c, "default", "key_id"), "AK#IA");
    // The property exists with an empty value once the comment is cut; Get would answer
    // "<missing>" if the line had been dropped.
    EXPECT_EQ(Get(c, "default", "comment_only"), "");
    // Continuations lose their indentation and are joined with a newline. Comment marks aren't cut
    // in them, which is why "; kept" survives.
    EXPECT_EQ(Get(c, "default", "multi"), "first\nsecond line\nthird ; kept");
    // Under an empty-valued property each indented line is a name and value of its own, and a
    // repeated name takes the last value: 10, then 20.
    EXPECT_EQ(Sub(c, "default", "cask", "max_concurrent_requests"), "20");
    EXPECT_EQ(Sub(c, "default", "cask", "signature_version"), "v4");
    // "multi" started with a value, so its continuation lines are plain text and create no
    // sub-properties.
    EXPECT_EQ(Sub(c, "default", "multi", "second"), "<missing>");
    EXPECT_EQ(Get(c, "corp", "start_url", TAV_PROFILE_SECTION_TYPE_PORTICO_SESSION), "https://corp.example");
    // Lookups are case-sensitive.
    EXPECT_EQ(Get(c, "Default", "region"), "<no profile>");
    EXPECT_EQ(Get(c, "default", "Region"), "<missing>");
}

TEST_F(ProfileTest, SectionHeadersInConfigAndCredentialsFiles) {
    // The same text is parsed under both source types below, because the header rules are nearly
    // opposite: configuration files want the "profile" keyword on names other than default,
    // credentials files reject it.
    const std::string text = "[profile foo]\n"
                             "a = 1\n"
                             "[bar]\n"
                             "b = 2\n"
                             "[ profile   spaced   ]\n"
                             "c = 3\n"
                             "[profile two words]\n"
                             "d = 4\n"
                             "[profile]\n"
                             "e = 5\n"
                             "[default]\n"
                             "f = 6\n"
                             "[ ]\n"
                             "g = 7\n";
    tav_profile_collection *config = Parse(text, TAV_PST_CONFIG);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(Get(config, "foo", "a"), "1");
    // A rejected header also drops the properties below it; "b = 2" is not attached to the
    // preceding profile foo.
    EXPECT_EQ(Get(config, "bar", "b"), "<no profile>");
    EXPECT_EQ(Get(config, "spaced", "c"), "3");
    EXPECT_EQ(Get(config, "two", "d"), "<no profile>");
    EXPECT_EQ(Get(config, "default", "f"), "6");
    // The three are foo, spaced and default. The headers [bar], [profile two words], [profile] and
    // [ ] add nothing.
    EXPECT_EQ(tav_profile_collection_get_profile_count(config), 3u);
    EXPECT_TRUE(log().Contains("Non-default profile declarations in config files must use the \"profile\" keyword"));
    EXPECT_TRUE(log().Contains("Profile declaration contains invalid characters: \"words\""));
    // Logged for a property under a rejected header, which is recoverable. A property before any
    // header at all is fatal instead, as FatalErrorsFailTheWholeParse checks.
    EXPECT_TRUE(log().Contains("Property definition seen outside a profile"));
    EXPECT_TRUE(log().Contains("Profile declarations must contain a valid identifier for a name"));

    // Without this, lines left from the configuration parse could satisfy the expectations on the
    // credentials parse.
    log().Clear();
    tav_profile_collection *credentials = Parse(text + "[portico-session s]\nx = 1\n", TAV_PST_CREDENTIALS);
    // This parse opens with a rejected header, [profile foo], and still succeeds: a rejected
    // header is enough to keep the property after it from being fatal.
    ASSERT_NE(credentials, nullptr);
    EXPECT_EQ(Get(credentials, "foo", "a"), "<no profile>");
    EXPECT_EQ(Get(credentials, "bar", "b"), "2");
    // With no name after it, the keyword is itself taken as the profile name in a credentials
    // file.
    EXPECT_EQ(Get(credentials, "profile", "e"), "5");
    EXPECT_EQ(tav_profile_collection_get_section_count(credentials, TAV_PROFILE_SECTION_TYPE_PORTICO_SESSION), 0u);
    EXPECT_TRUE(log().Contains(
        "Profile declarations in credentials files are not allowed to begin with the \"profile\" keyword"));
    EXPECT_TRUE(log().Contains("portico-session declarations in credentials files are not allowed"));
    bool context_logged = false;
    for (const auto &line : log().Lines()) {
        context_logged |= line.text.find("Profile Parse context:\n Source File:<None>\n Line: 1\n") == 0;
    }
    EXPECT_TRUE(context_logged);
}

TEST_F(ProfileTest, DefaultProfileRulesOfConfigFiles) {
    // A prefixed default after [default] replaces it.
    tav_profile_collection *c = Parse("[default]\na = 1\nb = 1\n[profile default]\na = 2\n", TAV_PST_CONFIG);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Get(c, "default", "a"), "2");
    // The earlier section is discarded whole, not merged: "b = 1" disappears although the prefixed
    // section never mentions b. Two plain [default] sections would have been merged.
    EXPECT_EQ(Get(c, "default", "b"), "<missing>");
    // [default] after a prefixed default is ignored with its properties.
    c = Parse("[profile default]\na = 1\n[default]\na = 2\nb = 2\n", TAV_PST_CONFIG);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Get(c, "default", "a"), "1");
    // Had the later section been merged, b would be 2 here.
    EXPECT_EQ(Get(c, "default", "b"), "<missing>");
    EXPECT_TRUE(log().Contains("Existing prefixed default config profile supercedes unprefixed default profile"));
}

TEST_F(ProfileTest, FatalErrorsFailTheWholeParse) {
    struct Case {
        std::string text;
        std::string line;
    };
    // Each text breaks one rule, paired with the log line it must produce. An empty name, as in "=
    // x", is reported just like a missing assignment operator. The last row fails because "cask"
    // is empty-valued, so its continuation has to be an assignment.
    const Case cases[] = {
        {"region = x\n[default]\n", "Property definition seen before any profiles"},
        {"[default\nregion = x\n", "Profile declaration missing required ending bracket"},
        {"[default]\nregion\n", "Property definition does not contain the assignment operator"},
        {"[default]\n= x\n", "Property definition does not contain the assignment operator"},
        {"[default]\n  continued\n", "Property continuation seen outside of a current property"},
        {"[default]\ncask =\n  no assignment\n",
         "Empty-valued property continuation must contain the assignment operator"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each row must produce its own lines; the closing "Fatal error" message is common to all
        // rows, so one left from an earlier row would hide its absence.
        log().Clear();
        EXPECT_EQ(Parse(c.text, TAV_PST_CONFIG), nullptr);
        EXPECT_EQ(tav_last_error(), TAV_ERROR_SDKUTILS_PARSE_FATAL);
        EXPECT_TRUE(log().Contains(c.line)) << c.line;
        EXPECT_TRUE(log().Contains("Fatal error while parsing tav profile collection"));
    }
    // Recoverable ones skip only their line.
    tav_profile_collection *c =
        Parse("[default]\nbad key = 1\ncask =\n  bad key = 2\n  ok = 3\ngood = 4\n", TAV_PST_CONFIG);
    ASSERT_NE(c, nullptr);
    // "bad key" contains a space and so is no identifier. The parser goes on after it at both
    // levels: "ok" still lands under cask, and "good" still lands in the profile.
    EXPECT_EQ(Get(c, "default", "good"), "4");
    EXPECT_EQ(Sub(c, "default", "cask", "ok"), "3");
    EXPECT_TRUE(log().Contains("Property definition does not begin with a valid identifier"));
    EXPECT_TRUE(log().Contains(
        "Empty-valued property continuation must have a valid identifier to the left of the assignment"));
}

TEST_F(ProfileTest, MergeLetsTheCredentialsFileWin) {
    tav_profile_collection *config = Parse(
        "[default]\nregion = eu\nkey = config\nsecret = s3cr3t-old\ncask =\n  a = 1\n  b = 1\n[profile only]\nx = 1\n",
        TAV_PST_CONFIG);
    tav_profile_collection *credentials = Parse(
        "[default]\nkey = credentials\nsecret = s3cr3t-new\ncask =\n  b = 2\n[other]\ny = 2\n", TAV_PST_CREDENTIALS);
    ASSERT_TRUE(config && credentials);
    // Argument order decides the outcome: configuration first, credentials second, and the second
    // wins on a clash.
    tav_profile_collection *merged = Keep(tav_profile_collection_new_from_merge(allocator(), config, credentials));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(tav_profile_collection_get_source_type(merged), TAV_PST_NONE);
    // default appears in both inputs and counts once; "only" and "other" each come from one side.
    EXPECT_EQ(tav_profile_collection_get_profile_count(merged), 3u);
    EXPECT_EQ(Get(merged, "default", "region"), "eu");
    EXPECT_EQ(Get(merged, "default", "key"), "credentials");
    // Sub-properties merge one by one. The credentials file sets just b, so a keeps the
    // configuration value 1 while b goes from 1 to 2.
    EXPECT_EQ(Sub(merged, "default", "cask", "a"), "1");
    EXPECT_EQ(Sub(merged, "default", "cask", "b"), "2");
    EXPECT_EQ(Get(merged, "only", "x"), "1");
    EXPECT_EQ(Get(merged, "other", "y"), "2");
    EXPECT_EQ(Get(merged, "default", "secret"), "s3cr3t-new");
    // Replaced values may be secrets: no log line shows one.
    EXPECT_TRUE(log().Contains("property \"secret\" has value \"<redacted>\" replaced during merge"));
    // The old and the new value share the searched prefix, so a leak of either one fails the test.
    for (const auto &line : log().Lines()) {
        EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
    }

    // Both inputs are optional; with neither, the merge gives an empty collection rather than
    // null.
    tav_profile_collection *empty = Keep(tav_profile_collection_new_from_merge(allocator(), nullptr, nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(tav_profile_collection_get_profile_count(empty), 0u);
}

// Consumes the string: copies the text, then destroys the original, so library results can be
// compared inline. A null becomes "<null>", which keeps it apart from an empty string.
std::string Take(tav_string *s) {
    std::string result = s ? tav_string_c_str(s) : "<null>";
    tav_string_destroy(s);
    return result;
}

TEST_F(ProfileTest, PathsNamesAndHomeExpansion) {
    // Fixes the home directory so the expected paths don't depend on the account running the
    // tests.
    ScopedEnv home("HOME", "/home/tester");
    ScopedEnv config("TAV_CONFIG_FILE", nullptr);
    ScopedEnv credentials("TAV_SHARED_CREDENTIALS_FILE", "~\\creds//file");
    EXPECT_EQ(Take(tav_get_config_file_path(allocator(), nullptr)), "/home/tester/.tav/config");
    // The variable holds one backslash after the tilde. The tilde expands, the backslash becomes a
    // slash and the doubled slash collapses to one.
    EXPECT_EQ(Take(tav_get_credentials_file_path(allocator(), nullptr)), "/home/tester/creds/file");
    // A tilde expands only at the start of the path and when a separator or the end follows it.
    // "~user/x" and "/etc/~/x" therefore come back unchanged, while a bare "~" gives the home
    // directory.
    tav_byte_cursor over = tav_byte_cursor_from_c_str("~user/x");
    EXPECT_EQ(Take(tav_get_config_file_path(allocator(), &over)), "~user/x");
    over = tav_byte_cursor_from_c_str("/etc/~/x");
    EXPECT_EQ(Take(tav_get_config_file_path(allocator(), &over)), "/etc/~/x");
    over = tav_byte_cursor_from_c_str("~");
    EXPECT_EQ(Take(tav_get_config_file_path(allocator(), &over)), "/home/tester");
    over = tav_byte_cursor_from_c_str("");
    // An empty override yields null; it doesn't fall back to the default path as a null override
    // does.
    EXPECT_EQ(Take(tav_get_config_file_path(allocator(), &over)), "<null>");

    {
        ScopedEnv profile("TAV_PROFILE", nullptr);
        EXPECT_EQ(Take(tav_get_profile_name(allocator(), nullptr)), "default");
    }
    {
        ScopedEnv profile("TAV_PROFILE", "");
        // A variable that is set but empty is taken as it stands, giving an empty name rather than
        // "default".
        EXPECT_EQ(Take(tav_get_profile_name(allocator(), nullptr)), "");
        tav_byte_cursor name = tav_byte_cursor_from_c_str("explicit");
        EXPECT_EQ(Take(tav_get_profile_name(allocator(), &name)), "explicit");
    }
}

TEST_F(ProfileTest, ReadsFiles) {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir_template[] = "/tmp/tav_profile_testXXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string path = std::string(dir_template) + "/credentials";
    {
        // The inner scope closes the stream, which flushes the text to disk before the library
        // reads the file.
        std::ofstream out(path);
        out << "[default]\naccess_key_id = AKID\n";
    }
    tav_string *file = tav_string_new_from_c_str(allocator(), path.c_str());
    tav_profile_collection *c = Keep(tav_profile_collection_new_from_file(allocator(), file, TAV_PST_CREDENTIALS));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Get(c, "default", "access_key_id"), "AKID");
    std::remove(path.c_str());
    // The same path is loaded again after removal, which is why the path string is destroyed only
    // afterwards. The failure must give null and a log line naming the path.
    EXPECT_EQ(tav_profile_collection_new_from_file(allocator(), file, TAV_PST_CREDENTIALS), nullptr);
    EXPECT_TRUE(log().Contains("Failed to read file at \"" + path + "\""));
    tav_string_destroy(file);
    // rmdir removes only an empty directory, so the file has to be gone by now.
    rmdir(dir_template);
}

// Editors on some systems save a UTF-8 file with a byte-order mark in front: skipped there, and only there.
TEST_F(ProfileTest, AByteOrderMarkStartingTheTextIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    tav_profile_collection *c = Parse(bom + "[default]\r\nregion = x\r\n[profile b]\nregion = y\n", TAV_PST_CONFIG);
    ASSERT_NE(c, nullptr);
    // The lines end in a carriage return and a newline; the value is "x" with no carriage return
    // left on it.
    EXPECT_EQ(Get(c, "default", "region"), "x");
    EXPECT_EQ(Get(c, "b", "region"), "y");
    c = Parse(bom + "# saved by an editor\n[default]\nregion = x\n", TAV_PST_CREDENTIALS);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Get(c, "default", "region"), "x");
    // A text holding nothing but the mark parses to an empty collection and is not an error.
    c = Parse(bom, TAV_PST_CONFIG);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Get(c, "default", "region"), "<no profile>");
    // Anywhere else the mark is text like any other: a property name that is no identifier.
    log().Clear();
    c = Parse("[default]\nregion = x\n" + bom + "key = 1\n", TAV_PST_CONFIG);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Get(c, "default", "region"), "x");
    EXPECT_TRUE(log().Contains("Property definition does not begin with a valid identifier"));
    // Just one mark is skipped. The second stays in front of the bracket, so the line is no longer
    // a section header and the whole parse fails.
    EXPECT_EQ(Parse(bom + bom + "[default]\n", TAV_PST_CONFIG), nullptr);

    char dir_template[] = "/tmp/tav_profile_testXXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string path = std::string(dir_template) + "/credentials";
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before it is loaded.
    std::ofstream(path) << bom << "[default]\r\naccess_key_id = AKID\r\n";
    tav_string *file = tav_string_new_from_c_str(allocator(), path.c_str());
    c = Keep(tav_profile_collection_new_from_file(allocator(), file, TAV_PST_CREDENTIALS));
    // Clean-up comes before the ASSERT, which would leave the function on failure and strand the
    // string and the directory. The collection is still read after the file is gone.
    tav_string_destroy(file);
    std::remove(path.c_str());
    rmdir(dir_template);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Get(c, "default", "access_key_id"), "AKID");
}

} // namespace
