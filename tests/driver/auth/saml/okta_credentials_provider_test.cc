// Okta sign-in against the loopback identity provider's Okta pages: construction checks, the primary
// authentication and its statuses, the multi-factor steps (push, SMS, time-based codes, enrolment and
// activation with the QR page in the browser), the refusal of links off the Okta host, and what the
// requests carry and the log leaves out.
#include "auth/saml/okta_credentials_provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "saml_test_support.h"
#include "sql_exception.h"
#include "support/saml_idp.h"
#include "support/scoped_env.h"

namespace {

using saml_test::Settings;

// A file that does not exist gives "", because nothing is inserted into the stream. Opened() and
// Prompts() rely on this when the script behind them never ran.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The prompt and the browser are shell scripts in s_dir that the driver starts through environment
// variables. They leave their traces in files there, and Opened() and Prompts() read these back,
// so a test can tell which steps the sign-in reached. The fake, the directory and the environment
// live as long as the suite; SetUp resets what they recorded.
class OktaTest : public saml_test::RoleServices {
protected:
    static void SetUpTestSuite() {
        RoleServices::SetUpTestSuite();
        s_idp = new quarry_test::SamlIdp({"saml_idp_okta.py"});
        // mkdtemp writes the final name into its argument, so this has to be an array and not a
        // string literal.
        char templ[] = "/tmp/quarry-okta-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        s_dir = templ;
        // The passcode prompt answers with the text of <dir>/passcode and counts its calls; the
        // browser records the addresses it is given.
        WriteScript(s_dir + "/prompt", "#!/bin/sh\necho x >> '" + s_dir + "/prompts'\ncat '" + s_dir + "/passcode'\n");
        WriteScript(s_dir + "/browser", "#!/bin/sh\necho \"$1\" >> '" + s_dir + "/opened'\n");
        s_env = new quarry_test::ScopedEnv("QUARRY_PASSCODE_PROMPT", s_dir + "/prompt");
        s_env->Set("BROWSER", (s_dir + "/browser").c_str());
    }
    static void TearDownTestSuite() {
        delete s_idp;
        s_idp = nullptr;
        delete s_env;
        s_env = nullptr;
        // The directory goes after the guard of the two variables that point at scripts inside it.
        std::system(("rm -rf '" + s_dir + "'").c_str());
        RoleServices::TearDownTestSuite();
    }
    void SetUp() override {
        RoleServices::SetUp();
        s_idp->Clear();
        // Both scripts append to their files, so leftovers would be counted again in the next test
        // or table row. A missing file is fine: the result of unlink is ignored.
        unlink((s_dir + "/opened").c_str());
        unlink((s_dir + "/prompts").c_str());
        SetPasscode("123456");
    }
    static void WriteScript(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the script is completely
        // written before it is made executable and run.
        std::ofstream(path) << text;
        chmod(path.c_str(), 0700);
    }
    // Opening the stream truncates the file, so the latest passcode replaces the earlier one. The
    // line end is dropped by the prompt's reader, as after typed text.
    static void SetPasscode(const std::string& passcode) { std::ofstream(s_dir + "/passcode") << passcode << "\n"; }

    // `extra` comes first: of two equal keys in a connection string the first counts.
    static std::string Keys(const std::string& extra = "") {
        // With extra set to idp_host=localhost:8443, that host wins over the idp_host below.
        // ServiceKeys() has to end with ";" because UID follows it directly. The real port of the
        // fake is part of idp_host; idp_port=443 is present because the key is required, not
        // because it is used for the address.
        return (extra.empty() ? std::string() : extra + ";") + ServiceKeys() +
               "UID=user@example.com;PWD=okta-password;idp_host=" + s_idp->HostPort() +
               ";idp_port=443;app_id=0oa1;app_name=quarry_app;TrustedCerts=" + quarry_test::SamlIdp::CaFile() + ";";
    }
    // The text of the error of a complete sign-in, "" on success.
    static std::string SignIn(const std::string& extra, const std::string& password = "okta-password") {
        // Construction is inside the try as well, so a refused setting and a failed exchange both
        // come back as text.
        try {
            ConnectionSettings settings = Settings(Keys(extra));
            // Set after parsing, so that quotation marks and backslashes in a password do not have
            // to survive the connection string first.
            settings.SetParameter("PWD", password);
            OktaCredentialsProvider provider(settings);
            const auto credentials = provider.GetTAVCredentials();
            return credentials.GetAccessKeyId() == "QTMPASSUMEROLEWITHSAML" ? "" : "unexpected credentials";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    static std::string Opened() { return ReadFile(s_dir + "/opened"); }
    // The prompt script writes "x" and a line end per call, two bytes, so a file of four bytes
    // means two prompts.
    static size_t Prompts() { return ReadFile(s_dir + "/prompts").size() / 2; }

    static inline quarry_test::SamlIdp* s_idp = nullptr;
    static inline quarry_test::ScopedEnv* s_env = nullptr;  // the prompt and the browser for the suite
    static inline std::string s_dir;
};

// The wait time is optional, but a value that is given must be at least 10: the rows step from 10,
// accepted, to 9 and 0, refused.
TEST_F(OktaTest, ConstructionChecksTheKeysAndTheWaitTime) {
    const struct {
        std::string keys;
        std::string error;
    } cases[] = {
        {"UID=u;PWD=p;idp_host=h;app_id=a;app_name=n", "Required connection parameter is missing: idp_port"},
        {"PWD=p;idp_host=h;app_id=a;app_name=n", "Required connection parameter is missing: UID"},
        {"UID=u;PWD=p;idp_host=h;idp_port=1;app_id=a;app_name=n", ""},
        {"UID=u;PWD=p;idp_host=h;idp_port=1;app_id=a;app_name=n;okta_mfa_wait_time=10", ""},
        {"UID=u;PWD=p;idp_host=h;idp_port=1;app_id=a;app_name=n;okta_mfa_wait_time=9",
         "Okta Wait Time can not be less than 10 seconds"},
        {"UID=u;PWD=p;idp_host=h;idp_port=1;app_id=a;app_name=n;okta_mfa_wait_time=0",
         "Okta Wait Time can not be less than 10 seconds"},
    };
    for (const auto& c : cases) {
        std::string error;
        try {
            // The checks belong to the constructor, so no sign-in is started and the made-up host
            // "h" is never contacted.
            OktaCredentialsProvider provider(Settings(c.keys));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.keys;
    }
}

TEST_F(OktaTest, CacheFileNameAndHashFollowTheSignInsIdentity) {
    OktaCredentialsProvider provider(Settings(Keys()));
    const ConnectionSettings one = Settings("DSN=a;UID=u;PWD=p;idp_host=h");
    const ConnectionSettings other = Settings("DSN=a;UID=u;PWD=q;idp_host=h");
    // Two separately built settings with equal values must hash alike, or a cache entry could not
    // be found again; a changed password alone must change the hash.
    EXPECT_EQ(provider.GeneratePluginHashCode(one),
              provider.GeneratePluginHashCode(Settings("DSN=a;UID=u;PWD=p;idp_host=h")));
    EXPECT_NE(provider.GeneratePluginHashCode(one), provider.GeneratePluginHashCode(other));
    // The cache file name starts with the value of this variable, so the test sets it to a known
    // directory. It is removed again before the checks.
    setenv("USERPROFILE", "/home/quarry", 1);
    const std::string name = provider.GetCredentialsCacheFileName();
    unsetenv("USERPROFILE");
    // rfind with position 0 asks whether the name starts with this text. The separator is a
    // backslash on this platform too.
    EXPECT_EQ(name.rfind("/home/quarry\\", 0), 0u) << name;
    // The suffix "_odbc_okta" is 10 characters long.
    EXPECT_EQ(name.substr(name.size() - 10), "_odbc_okta");
}

TEST_F(OktaTest, PrimaryAuthenticationAndTheApplicationPage) {
    EXPECT_EQ(SignIn(""), "");
    const std::string sent = s_idp->Requests();
    // The JSON body in its exact form, at https://<idp_host>/api/v1/authn whatever idp_port says.
    EXPECT_NE(sent.find("\"path\": \"/api/v1/authn\""), std::string::npos) << sent;
    // The fake records the body as a JSON string, so a quotation mark of the body appears as \" in
    // the record, and the C++ literal escapes both characters once more.
    EXPECT_NE(sent.find("{\\\"username\\\":\\\"user@example.com\\\",\\\"password\\\":\\\"okta-password\\\"}"),
              std::string::npos)
        << sent;
    // The application page's path is built from app_name and app_id, and the session token of the
    // primary authentication travels in its query.
    EXPECT_NE(sent.find("\"path\": \"/home/quarry_app/0oa1\", \"query\": \"onetimetoken=okta-session-"),
              std::string::npos)
        << sent;
    // The application page writes "+" and "=" as character references; Pylon got them back as Base64.
    EXPECT_NE(PylonRequests().find("SAMLAssertion=PD94"), std::string::npos);

    // Credentials with more than 120 s left are served without a request.
    {
        SetUp();
        // Both requests for credentials go to the same object, because the credentials are kept in
        // the provider.
        OktaCredentialsProvider provider(Settings(Keys()));
        provider.GetTAVCredentials();
        // The snapshot is taken after the first sign-in, so an unchanged record proves that the
        // second call sent nothing to the identity provider.
        const std::string before = s_idp->Requests();
        EXPECT_EQ(provider.GetTAVCredentials().GetAccessKeyId(), "QTMPASSUMEROLEWITHSAML");
        EXPECT_EQ(s_idp->Requests(), before);
    }

    // A password with a quotation mark and a backslash reaches Okta inside a valid JSON string.
    s_idp->Configure(R"({"okta": {"password": "p\"a\\ss"}})");
    // The password is p"a\ss on both sides; the raw string above holds it in JSON escapes, this
    // literal in C++ escapes.
    EXPECT_EQ(SignIn("", "p\"a\\ss"), "");
}

// The rows show that the success status and okta_mfa_type are compared without regard to letter
// case. An unknown type is appended to its message without a separator. For googleauthenticator, a
// time-based factor alone is not enough: the one offered by "OKTA" is passed over.
TEST_F(OktaTest, StatusesAndFactorsEndWithTheirMessages) {
    const struct {
        std::string config;  // the "okta" configuration of the fake
        std::string keys;
        std::string error;
        // Separates failures before the passcode from those after it. A failed SMS challenge ends
        // with 0 prompts. The row in which the fake wants 999999 ends with 1, because the script
        // answers 123456 and Okta refuses it afterwards.
        size_t prompts;
    } cases[] = {
        {R"({"success_status": "success"})", "", "", 0},
        {R"({"flow": "mfa", "push": ["SUCCESS"], "success_status": "Success"})", "okta_mfa_type=oktaverifywithpush", "",
         0},
        {R"({"flow": "LOCKED_OUT"})", "", "Could not authentication the user. Please verify your settings", 0},
        {R"({"flow": "garbage"})", "", "Failed to parse JSON file", 0},
        {R"({"password": "other"})", "", "Could not authenticate the user", 0},
        {R"({"flow": "mfa", "push": ["SUCCESS"]})", "okta_mfa_type=OktaVerifyWithPush", "", 0},
        {R"({"flow": "mfa", "push": ["REJECTED"]})", "okta_mfa_type=oktaverifywithpush",
         "Okta Verify Push authentication was rejected", 0},
        {R"({"flow": "mfa", "push": ["MFA_ENROLL"]})", "okta_mfa_type=oktaverifywithpush",
         "Please enroll missing authentication factors", 0},
        {R"({"flow": "mfa"})", "okta_mfa_type=smsauthentication", "", 1},
        {R"({"flow": "mfa", "sms_send": "SUCCESS"})", "okta_mfa_type=smsauthentication", "SMS Challenge failed", 0},
        {R"({"flow": "mfa"})", "okta_mfa_type=oktaverifywithtotp", "", 1},
        {R"({"flow": "mfa"})", "okta_mfa_type=googleauthenticator", "", 1},
        {R"({"flow": "mfa", "passcode": "999999"})", "okta_mfa_type=oktaverifywithtotp",
         "Okta user could not be verified", 1},
        {R"({"flow": "mfa"})", "", "The provided MFA type is unsupported", 0},
        {R"({"flow": "mfa"})", "okta_mfa_type=yubikey", "The provided MFA type is unsupportedyubikey", 0},
        {R"({"flow": "mfa", "factors": [["push", "OKTA"]]})", "okta_mfa_type=smsauthentication",
         "No supported MFA authenticators found", 0},
        {R"({"flow": "mfa", "factors": [["token:software:totp", "OKTA"]]})", "okta_mfa_type=googleauthenticator",
         "No supported MFA authenticators found", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config + " " + c.keys);
        // Prompts() counts since the last SetUp, so without this call the numbers would add up
        // from row to row.
        SetUp();
        s_idp->Configure("{\"okta\": " + c.config + "}");
        EXPECT_EQ(SignIn(c.keys), c.error);
        EXPECT_EQ(Prompts(), c.prompts);
    }
}

TEST_F(OktaTest, SmsSendsTheStateTokenAloneBeforeThePasscode) {
    // The fake has to expect the same code that the prompt gives, here 12"34, whose quotation mark
    // tests the escaping.
    s_idp->Configure(R"({"okta": {"flow": "mfa", "passcode": "12\"34"}})");
    SetPasscode("12\"34");
    EXPECT_EQ(SignIn("okta_mfa_type=SMSAuthentication"), "");
    const std::string sent = s_idp->Requests();
    // The closing brace right after the token makes this match only a body that has no passCode,
    // which is the request that sends the SMS.
    const size_t send = sent.find("{\\\"stateToken\\\":\\\"okta-state-token-1\\\"}");
    // The quotation mark of the code is escaped twice: the driver writes 12\"34 into its JSON, and
    // the record of the fake turns that into 12\\\"34. The C++ literal doubles the backslashes
    // again.
    const size_t verify =
        sent.find("{\\\"passCode\\\":\\\"12\\\\\\\"34\\\",\\\"stateToken\\\":\\\"okta-state-token-1\\\"}");
    ASSERT_NE(send, std::string::npos) << sent;
    ASSERT_NE(verify, std::string::npos) << sent;
    EXPECT_LT(send, verify);
    EXPECT_NE(sent.find("/api/v1/authn/factors/sms1/verify"), std::string::npos);
}

// Push and time-based codes need the QR page; SMS needs a phone number and a passcode instead, and
// without the number it fails before prompting. An enroll_status of "SUCCESS" ends the sign-in at
// once, with neither page nor prompt, whereas "PENDING" is an error.
TEST_F(OktaTest, EnrolmentOpensTheQrPageAndActivatesTheNewFactor) {
    const struct {
        std::string config;
        std::string keys;
        std::string error;
        bool qrOpened;
        size_t prompts;
    } cases[] = {
        {R"({"flow": "enroll", "push": ["SUCCESS"]})", "okta_mfa_type=oktaverifywithpush", "", true, 0},
        {R"({"flow": "enroll"})", "okta_mfa_type=oktaverifywithtotp", "", true, 1},
        {R"({"flow": "enroll"})", "okta_mfa_type=smsauthentication;okta_mfa_phone_number=+15550100", "", false, 1},
        {R"({"flow": "enroll"})", "okta_mfa_type=smsauthentication", "The phone number is not specified", false, 0},
        {R"({"flow": "enroll", "enroll_status": "SUCCESS"})", "okta_mfa_type=oktaverifywithpush", "", false, 0},
        {R"({"flow": "enroll", "enroll_status": "PENDING"})", "okta_mfa_type=oktaverifywithpush",
         "The factor enrollment failed.", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config + " " + c.keys);
        SetUp();
        s_idp->Configure("{\"okta\": " + c.config + "}");
        EXPECT_EQ(SignIn(c.keys), c.error);
        // Compares position 0, so the recorded text must begin with the fake's own /qr/ address.
        // If no browser ran the text is empty, find returns npos and the result is false.
        EXPECT_EQ(Opened().find(s_idp->Url("/qr/")) == 0, c.qrOpened) << Opened();
        EXPECT_EQ(Prompts(), c.prompts);
    }
    // The SMS enrolment carried the phone number in a "profile" object.
    SetUp();
    s_idp->Configure(R"({"okta": {"flow": "enroll"}})");
    EXPECT_EQ(SignIn("okta_mfa_type=smsauthentication;okta_mfa_phone_number=5550100"), "");
    EXPECT_NE(s_idp->Requests().find("\\\"profile\\\":{\\\"phoneNumber\\\":\\\"5550100\\\"}"), std::string::npos);
}

TEST_F(OktaTest, LinksOffTheOktaHostAreNeverFollowed) {
    // The four origins differ from the Okta host in one way each: another host, plain http, the
    // right host and port continued by a foreign domain, and the right host placed before "@",
    // where a URL carries user information and the real host follows. The last two would pass a
    // check that only compares the beginning of the link.
    for (const std::string& origin :
         {std::string("https://evil.example"), std::string("http://") + s_idp->HostPort(),
          "https://" + s_idp->HostPort() + ".evil.example", "https://" + s_idp->HostPort() + "@evil.example"}) {
        SCOPED_TRACE(origin);
        // The two flows follow different links, the verification of a known factor and the
        // activation of a new one, and both have to be checked.
        for (const std::string& flow : {std::string("mfa"), std::string("enroll")}) {
            SetUp();
            s_idp->Configure("{\"okta\": {\"flow\": \"" + flow + "\", \"link_origin\": \"" + origin + "\"}}");
            const std::string error = SignIn("okta_mfa_type=oktaverifywithtotp");
            EXPECT_NE(error.find("link outside the identity provider host"), std::string::npos) << error;
            // No page was opened and no code was asked for, so the link is refused before the user
            // is involved.
            EXPECT_EQ(Opened(), "");
            EXPECT_EQ(Prompts(), 0u);
        }
    }
}

TEST_F(OktaTest, LinksOnTheOktaHostCountWhateverTheLetterCase) {
    s_idp->Configure(R"({"okta": {"flow": "mfa", "link_origin": "HTTPS://LOCALHOST:)" + std::to_string(s_idp->Port()) +
                     "\"}}");
    EXPECT_EQ(SignIn("okta_mfa_type=oktaverifywithtotp;idp_host=localhost:" + std::to_string(s_idp->Port())), "");
}

TEST_F(OktaTest, FileCacheIsRefusedBeforeAnyRequest) {
    EXPECT_EQ(SignIn("okta_cache=1"), "File-cache is only supported on Windows platforms.");
    // An empty JSON list is the fake's record when no request has arrived.
    EXPECT_EQ(s_idp->Requests(), "[]");
    // The value "true" does not switch the file cache on, so this sign-in goes through normally.
    EXPECT_EQ(SignIn("okta_cache=true"), "");
}

TEST_F(OktaTest, SecretsOfTheSignInNeverReachTheLog) {
    saml_test::TraceLog log;
    // A distinctive code is used because digits such as 123456 could also turn up in a log by
    // chance.
    s_idp->Configure(R"({"okta": {"flow": "mfa", "passcode": "PASSCODE-7731"}})");
    SetPasscode("PASSCODE-7731");
    EXPECT_EQ(SignIn("okta_mfa_type=oktaverifywithtotp"), "");
    const std::string text = log.Text();
    // Shows that the sign-in was logged at all, which gives the searches below their meaning.
    EXPECT_NE(text.find("[OKTA] OKTA_SAML_SESSION_TOKEN_URI: https://" + s_idp->HostPort() + "/api/v1/authn"),
              std::string::npos);
    // The token entries are beginnings without their changing ends, so "okta-session-" finds a
    // session token whatever follows.
    for (const char* secret : {"okta-password", "PASSCODE-7731", "okta-state-token", "okta-session-", "PD94bWwg"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
