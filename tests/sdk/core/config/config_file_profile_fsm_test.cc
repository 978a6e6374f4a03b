/*
 * Feeds config and credentials text from memory through the profile parser and checks the
 * resulting profiles together with the log. The first half is a table of small inputs, each
 * flattened by Summary into one string for comparison; the second half uses Parse and looks at
 * typed fields, credentials and sign-on sessions. Parsing errors are not returned but only logged,
 * so a log capture has to exist before the stream is parsed. Broken text usually still yields some
 * profiles, and the tests fix which ones survive.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <tav/core/config/config_file_profile_fsm.h>

#include "config_test_support.h"

using Tav::Config::ConfigFileProfileFSM;
using Tav::Config::Profile;

namespace {

// "name{key=value,...}" for every profile, in name order.
std::string Summary(const std::map<std::string, Profile>& profiles) {
  std::string out;
  for (const auto& entry : profiles) {
    out += entry.first + "{";
    bool first = true;
    // Profiles and pairs appear in map order, not file order, so expected strings must be sorted:
    // region before key in the text still gives key=a;b,region=us-west-2.
    for (const auto& pair : entry.second.GetKeyValues()) {
      out += (first ? "" : ",") + pair.first + "=" + pair.second;
      first = false;
    }
    out += "}";
  }
  return out;
}

// One input with its expected result. All text fields are read without a null check, so an empty
// string has to stand for nothing.
struct GrammarCase {
  // Also becomes the suffix of the test name, so it must be unique and made of letters, digits or
  // underscores only.
  const char* name;
  // True applies the config file rules, where sections other than default need the profile
  // keyword; false applies the credentials file rules with plain names.
  bool useProfilePrefix;
  const char* text;
  const char* profiles;  // Summary() of the result
  const char* logLine;   // a line the log must hold, or ""
};

// GoogleTest finds this function by the argument's type and uses it in its output; otherwise it
// would print the raw bytes of the struct. It has to stay in the same namespace as GrammarCase.
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTest, ParsesAsSpecified) {
  const GrammarCase& c = GetParam();
  TavTest::ScopedCapture log;
  ConfigFileProfileFSM parser(c.useProfilePrefix);
  std::istringstream in(c.text);
  parser.ParseStream(in);
  EXPECT_EQ(c.profiles, Summary(parser.GetProfiles()));
  // An empty logLine skips the check; it does not claim that the log stays empty.
  if (*c.logLine) {
    EXPECT_TRUE(log->Contains(c.logLine)) << "missing log: " << c.logLine;
  }
}

// A section is stored once the next header begins, and an error decides what is lost. In
// StrayLineDropsSection, a is stored when b begins, then garbage discards b and stops the parse,
// so c is not read either. An error in a header line may be recovered from: in BracketsInValue the
// line v = [a] is taken for a header, so dev keeps only x, y is skipped, and parsing resumes at
// next. In DefaultTwoWays the later section replaces the pairs of the earlier one.
const GrammarCase kGrammar[] = {
    {"DefaultTwoWays", true, "[default]\na=1\n[profile default]\nb=2\n", "default{b=2}", ""},
    {"SeveralBlanks", true, "[profile  dev]\nx=1\n[ profile dev2 ]\ny=2\n", "dev{x=1}dev2{y=2}", ""},
    {"NoKeywordInConfig", true, "[dev]\nx=1\n[profile ok]\ny=2\n", "ok{y=2}",
     "In configuration files, the profile name must start with profile keyword (except default profile): [dev]"},
    {"KeywordGlued", true, "[profiledev]\nx=1\n", "", "Expected a blank space after \"profile\" keyword: [profiledev]"},
    {"KeywordAlone", true, "[profile]\n", "", "Expected a blank space after \"profile\" keyword: [profile]"},
    {"KeywordInsideName", true, "[myprofile]\n", "", "Expected a blank space after \"profile\" keyword: [myprofile]"},
    {"KeywordNoName", true, "[profile ]\n", "", "Failed to parse section identifier: identifier is missing [profile ]"},
    {"CredentialsPlainName", false, "[dev]\nx=1\n", "dev{x=1}", ""},
    {"CredentialsKeyword", false, "[profile dev]\nx=1\n[ok]\ny=2\n", "ok{y=2}",
     "Missing closing bracket after Section Identifier (i.e. missing \"]\" or extra non-blank characters before "
     "\"]\"): [profile dev]"},
    {"KeyBeforeSection", true, "a=b\n[default]\nx=1\n", "", "Unexpected line in the tav shared profile: a=b"},
    {"StrayLineDropsSection", true, "[profile a]\nx=1\n[profile b]\ny=2\ngarbage\n[profile c]\nz=3\n", "a{x=1}",
     "Unknown parser error: unexpected state 4"},
    {"Comments", true, "[profile dev] # note\nregion = us-west-2 # comment\nkey = a;b\n", "dev{key=a,region=us-west-2}",
     ""},
    {"HashInsideHeader", true, "[profile dev]\nx=1\n[profile d#ev]\n", "",
     "Unexpected line in the tav shared profile: [profile d#ev]"},
    {"BracketsInValue", true, "[profile dev]\nx=1\nv = [a]\ny=2\n[profile next]\nz=3\n", "dev{x=1}next{z=3}",
     "First non-blank space character of a section definition must be [, line:v = [a]"},
    {"ShortLines", true, "[profile dev]\na=\nab\na=b\nx = 1\nx = 2\n", "dev{a=b,x=2}", ""},
    {"CrLf", true, "[profile dev]\r\nx = 1\r\n", "dev{x=1}", ""},
    {"ByteOrderMark", true, "\xEF\xBB\xBF[default]\r\nregion = r\r\n[profile b]\nx=1\n", "b{x=1}default{region=r}", ""},
    {"ByteOrderMarkBeforeComment", false, "\xEF\xBB\xBF# saved by an editor\n[dev]\nx=1\n", "dev{x=1}", ""},
    {"ByteOrderMarkOnlyAtTheStart", true, "[default]\nx=1\n\xEF\xBB\xBF[profile b]\ny=2\n", "default{x=1}",
     "First non-blank space character of a section definition must be ["},
    {"ValueWithEquals", true, "[profile dev]\n key name = a=b \n", "dev{key name=a=b}", ""},
    {"IndentedLines", true, "[profile dev]\nname =\n  inner = v\n", "dev{inner=v,name=}", ""},
    {"NameWithBlank", true, "[profile a b]\n", "",
     "Missing closing bracket after Section Identifier (i.e. missing \"]\" or extra non-blank characters before "
     "\"]\"): [profile a b]"},
    {"NameWithEquals", true, "[profile a=b]\n", "",
     "Failed to parse section identifier: a blank space character or closing bracket is expected after Identifier "
     "[profile a=b]"},
    {"TextAfterBracket", true, "[profile a] x\n", "",
     "Found unexpected characters after closing bracket of Section Identifier [profile a] x"},
    {"SessionIsNotProfile", true, "[portico-session corp]\nportico_region=r\n", "", ""},
    {"SessionNeedsBlank", true, "[portico-session]\n", "",
     "Expected a blank space after \"portico_session\" keyword: [portico-session]"},
    {"SessionNameIsProfileInCredentials", false, "[portico-session]\nx=1\n", "portico-session{x=1}", ""},
};

// Naming the tests after the table rows keeps a failure traceable to its row when rows are added
// or moved.
INSTANTIATE_TEST_SUITE_P(ConfigFileGrammar, GrammarTest, ::testing::ValuesIn(kGrammar),
                         [](const ::testing::TestParamInfo<GrammarCase>& info) { return info.param.name; });

// Runs one text through a fresh parser, so no state carries over between calls. The map is
// returned by value and outlives the local parser.
std::map<std::string, Profile> Parse(bool prefix, const std::string& text) {
  ConfigFileProfileFSM parser(prefix);
  std::istringstream in(text);
  parser.ParseStream(in);
  return parser.GetProfiles();
}

TEST(ConfigFileProfiles, TypedFieldsCredentialsAndRepeatedSections) {
  TavTest::ScopedCapture log;
  // The repeated dev section shows how two sections with one name combine: the second has no
  // region and no access key, so those values can only come from the first.
  const auto profiles = Parse(true,
                              "[profile dev]\n"
                              "region = eu-west-1\n"
                              "role_locus = locus:role\n"
                              "tav_access_key_id = AKID1\n"
                              "tav_secret_access_key = SECRET1\n"
                              "output = json\n"
                              "[profile dev]\n"
                              "external_id = ext\n"
                              "credential_process = /bin/creds --x\n");
  // The at call throws if the profile is missing, which fails the test at this point instead of
  // comparing against an empty profile.
  const Profile& dev = profiles.at("dev");
  EXPECT_EQ("dev", dev.GetName());
  // Typed fields of both sections merge; the key-value map is that of the last section.
  EXPECT_EQ("eu-west-1", dev.GetRegion());
  EXPECT_EQ("locus:role", dev.GetRoleLocus());
  EXPECT_EQ("ext", dev.GetExternalId());
  EXPECT_EQ("/bin/creds --x", dev.GetCredentialProcess());
  // The output key stood only in the first section, so it is gone from the key-value map, whereas
  // the typed region from that section is still there.
  EXPECT_EQ("", dev.GetValue("output"));
  EXPECT_EQ("/bin/creds --x", dev.GetValue("credential_process"));
  // Credentials change only with an access key id in the later section.
  EXPECT_EQ("AKID1", dev.GetCredentials().GetAccessKeyId());
  EXPECT_EQ("SECRET1", dev.GetCredentials().GetSecretKey());
  EXPECT_FALSE(dev.GetCredentials().IsExpired());
  EXPECT_TRUE(log->Contains("Unknown property: output in the profile: dev"));
  // Credential keys count as known properties, so they must not be reported the way output is.
  EXPECT_FALSE(log->Contains("Unknown property: tav_"));
  // The secret never reaches the log.
  EXPECT_FALSE(log->Contains("SECRET1"));
}

TEST(ConfigFileProfiles, AccessKeyWithoutSecret) {
  TavTest::ScopedCapture log;
  // An access key alone is enough to create credentials; the secret stays empty and the gap is
  // only logged.
  const auto profiles = Parse(false, "[dev]\ntav_access_key_id=AKID\n");
  EXPECT_EQ("AKID", profiles.at("dev").GetCredentials().GetAccessKeyId());
  EXPECT_EQ("", profiles.at("dev").GetCredentials().GetSecretKey());
  EXPECT_TRUE(log->Contains("No secret access key found even though an access key was specified."));
}

TEST(ConfigFileProfiles, SecretValuesOfStrayLinesAreWithheld) {
  TavTest::ScopedCapture log;
  // This line comes before any section, so it is reported as unexpected. The log shows the key up
  // to the equals sign and replaces the value.
  Parse(false, "tav_secret_access_key = TOPSECRET\n");
  // The bracket in the value makes the parser treat the line as a section header, which leads to a
  // different error message. The value must be withheld on that route as well.
  Parse(false, "[dev]\ntav_session_token = TOKEN[x]\n");
  EXPECT_TRUE(log->Contains("Unexpected line in the tav shared profile: tav_secret_access_key =<withheld>"));
  EXPECT_FALSE(log->Contains("TOPSECRET"));
  EXPECT_FALSE(log->Contains("TOKEN[x]"));
}

TEST(ConfigFileProfiles, SignOnSessionsAndValidation) {
  TavTest::ScopedCapture log;
  // Each profile covers one outcome: a refers to a session declared later, b has a start URL and
  // nothing else, c names another region than its session, and d refers to a session that does not
  // exist.
  const auto profiles = Parse(true,
                              "[profile a]\nportico_session = corp\nportico_account_id = 1\nportico_role_name = r\n"
                              "[profile b]\nportico_start_url = https://x\n"
                              "[profile c]\nportico_session = corp\nportico_region = other\n"
                              "portico_account_id = 1\nportico_role_name = r\n"
                              "[profile d]\nportico_session = nope\n"
                              "[portico-session corp]\nportico_region = us-east-2\nportico_start_url = https://s\n"
                              "extra = 1\n");
  // The session section is not counted as a profile, and the three profiles with faulty sign-on
  // settings remain in the map.
  ASSERT_EQ(4u, profiles.size());
  // A session declared after the profile is attached.
  const Profile& a = profiles.at("a");
  ASSERT_TRUE(a.HasPorticoSession());
  EXPECT_EQ("corp", a.GetPorticoSession().GetName());
  // Profile a sets neither region nor start URL itself, so both are read from the attached
  // session, while the account id stays on the profile.
  EXPECT_EQ("us-east-2", a.GetPorticoSession().GetPorticoRegion());
  EXPECT_EQ("https://s", a.GetPorticoSession().GetPorticoStartUrl());
  EXPECT_EQ("1", a.GetPorticoAccountId());
  // A start URL alone is not a valid sign-on configuration.
  EXPECT_EQ("", profiles.at("b").GetPorticoStartUrl());
  EXPECT_TRUE(log->Contains("invalid Portico configuration for tav profile b"));
  // Conflicting region: the profile stays without the session.
  EXPECT_FALSE(profiles.at("c").HasPorticoSession());
  // The session gives us-east-2 and the profile asks for other. Neither side wins; the session is
  // simply not attached.
  EXPECT_TRUE(log->Contains("Portico profile has a start url or region conflict with portico session"));
  EXPECT_TRUE(log->Contains("TAV profile has reference to a missing portico_session: nope"));
  EXPECT_TRUE(log->Contains("Unknown property: extra in the portico-session: corp"));
  // This overall failure line appears although the map is filled, so a caller can still use the
  // profiles that passed, such as a.
  EXPECT_TRUE(log->Contains("TAV shared profile config parsing failed"));
}

}  // namespace
