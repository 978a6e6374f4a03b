// Okta sign-in through iODBC: SQLDriverConnect against the loopback identity provider's Okta pages
// (TLS, TrustedCerts, verification on), the role call at the local Pylon or Corbel service, and a query
// on the local Quarry service signed with the keys that role call returned. Passcodes come from the
// passcode prompt hook; the QR page of a new factor opens in the test browser (headless Chromium).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "saml_e2e_support.h"
#include "support/scoped_env.h"
#include "support/test_browser.h"

namespace quarry_e2e {
namespace {

// Adds to the SAML fixture a private folder with a passcode script and the environment that leads
// the driver to it. A test configures idp_, builds its keys with OktaKeys() and judges the result
// of ConnectAndQuery().
class OktaE2e : public SamlE2e {
protected:
    OktaE2e() : SamlE2e({"saml_idp_okta.py"}) {}

    void SetUp() override {
        SamlE2e::SetUp();
        char templ[] = "/tmp/quarry-okta-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        // The script answers each prompt with 123456, so a case fails verification by making the
        // provider expect another code.
        Script("prompt", "#!/bin/sh\necho 123456\n");
        env_.Set("QUARRY_PASSCODE_PROMPT", (dir_ + "/prompt").c_str());
        // No sign-in but the enrolment's opens a page; a stray one would fail at once.
        env_.Set("BROWSER", "/bin/false");
    }
    void TearDown() override {
        // The fixture's own folder goes first, then the base class cleans up what its SetUp made.
        std::system(("rm -rf '" + dir_ + "'").c_str());
        SamlE2e::TearDown();
    }
    void Script(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before it is made executable and run.
        std::ofstream(dir_ + "/" + name) << text;
        chmod((dir_ + "/" + name).c_str(), 0700);
    }
    // `extra` comes last and needs no trailing ";". For example, "okta_mfa_type=Voice" gives a
    // string ending in "app_name=quarry_app;okta_mfa_type=Voice".
    std::string OktaKeys(const std::string& extra) const {
        return "AuthenticationType=Okta;UID=user@example.com;PWD=okta-password;idp_host=" + idp_->HostPort() +
               ";idp_port=443;app_id=0oa1;app_name=quarry_app;" + extra;
    }

    quarry_test::ScopedEnv env_;  // the prompt and the browser for the test
    std::string dir_;
};

// One row of the table below: how the provider behaves, what the connection asks for, and the full
// message expected.
struct OktaCase {
    const char* config;  // the "okta" configuration of the identity provider
    const char* keys;
    const char* error;  // "" for a successful connect and query
};

// Pairs provider behaviour with connection keys. The empty configuration signs in without a
// factor; "mfa" asks for one, and "push" lists the successive answers to polling. With passcode
// "000000" the script's 123456 is wrong, so the sign-in fails. The last two rows leave the
// provider at its defaults, and the connection keys alone cause the error.
TEST_F(OktaE2e, EachFactorSignsInAndEachFailureHasItsMessage) {
    const OktaCase cases[] = {
        {R"({})", "", ""},
        {R"({"flow": "mfa", "push": ["WAITING", "SUCCESS"]})", "okta_mfa_type=OktaVerifyWithPush", ""},
        {R"({"flow": "mfa", "push": ["REJECTED"]})", "okta_mfa_type=OktaVerifyWithPush",
         "Okta Verify Push authentication was rejected"},
        {R"({"flow": "mfa"})", "okta_mfa_type=SmsAuthentication", ""},
        {R"({"flow": "mfa"})", "okta_mfa_type=OktaVerifyWithTotp", ""},
        {R"({"flow": "mfa"})", "okta_mfa_type=GoogleAuthenticator", ""},
        {R"({"flow": "mfa", "passcode": "000000"})", "okta_mfa_type=GoogleAuthenticator",
         "Okta user could not be verified"},
        {R"({"flow": "mfa", "sms_send": "SUCCESS"})", "okta_mfa_type=SmsAuthentication", "SMS Challenge failed"},
        {R"({"flow": "mfa", "factors": [["push", "OKTA"]]})", "okta_mfa_type=SmsAuthentication",
         "No supported MFA authenticators found"},
        {R"({"flow": "mfa"})", "okta_mfa_type=Voice", "The provided MFA type is unsupportedVoice"},
        {R"({"flow": "LOCKED_OUT"})", "", "Could not authentication the user. Please verify your settings"},
        {R"({"flow": "garbage"})", "", "Failed to parse JSON file"},
        {R"({"password": "another"})", "", "Could not authenticate the user"},
        {R"({"flow": "enroll"})", "okta_mfa_type=SmsAuthentication", "The phone number is not specified"},
        {R"({"flow": "enroll", "enroll_status": "PENDING"})", "okta_mfa_type=OktaVerifyWithPush",
         "The factor enrollment failed."},
        {R"({})", "okta_cache=1", "File-cache is only supported on Windows platforms."},
        {R"({})", "okta_mfa_wait_time=9", "Okta Wait Time can not be less than 10 seconds"},
    };
    for (const OktaCase& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " " + c.keys);
        // One provider serves the whole loop, so its state is cleared before each row; otherwise a
        // row could see the one before.
        idp_->Clear();
        // Wraps the row's text under "okta": {"flow": "mfa"} becomes {"okta": {"flow": "mfa"}}.
        idp_->Configure(std::string("{\"okta\": ") + c.config + "}");
        const SamlOutcome outcome = ConnectAndQuery(OktaKeys(c.keys));
        if (*c.error == '\0') {
            EXPECT_TRUE(SQL_SUCCEEDED(outcome.connect)) << outcome.state << " " << outcome.message;
            // The query has to return its row too: a connect alone would not show that the keys
            // from the role call can sign a request.
            EXPECT_EQ(outcome.value, "1") << outcome.message;
        } else {
            EXPECT_EQ(outcome.connect, SQL_ERROR);
            EXPECT_EQ(outcome.state, "HY000");
            // Compares the whole message, so a change to the driver's wording or spacing must be
            // made in the table as well.
            EXPECT_EQ(outcome.message, c.error);
        }
    }
}

// The push is never answered. Ten seconds is the smallest wait the driver accepts (the table above
// shows 9 refused), so this test cannot be made much quicker through the key.
TEST_F(OktaE2e, UnansweredPushTimesOutAfterTheWaitTime) {
    idp_->Configure(R"({"okta": {"flow": "mfa", "push": ["WAITING"]}})");
    const SamlOutcome outcome = ConnectAndQuery(OktaKeys("okta_mfa_type=OktaVerifyWithPush;okta_mfa_wait_time=10"));
    EXPECT_EQ(outcome.connect, SQL_ERROR);
    EXPECT_EQ(outcome.state, "HY000");
    EXPECT_EQ(outcome.message, "Request timed-out. Use Okta Wait Time to allow more time");
    // Without a finished sign-in there is no assertion to trade, so the role service must have
    // seen no request.
    EXPECT_EQ(PylonRequests(), "[]");
}

// Enrols a new factor in two ways: push needs a QR page in the browser, while SMS takes the phone
// number from the connection keys and opens none. Both must end in activation and a working query.
TEST_F(OktaE2e, EnrolmentOpensTheQrPageInTheBrowserAndActivatesTheFactor) {
    const struct {
        const char* keys;
        const char* qrPath;  // nullptr: no page opened
    } cases[] = {
        {"okta_mfa_type=OktaVerifyWithPush", "/qr/opf1"},
        {"okta_mfa_type=SmsAuthentication;okta_mfa_phone_number=+15550100", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // The checks below search the recorded requests, so those of the first case must not
        // remain to satisfy the second.
        idp_->Clear();
        idp_->Configure(R"({"okta": {"flow": "enroll", "push": ["WAITING", "SUCCESS"]}})");
        // Chromium shows the QR page; the launcher returns once the page is up.
        quarry_test::TestBrowser browser(
            {{"TEST_BROWSER_CA", quarry_test::SamlIdp::CaFile()}, {"TEST_BROWSER_DONE_TEXT", "QR code for"}});
        // The test browser must already exist here, because the driver opens the page during the
        // connect. Each case makes its own, so its log holds that case's pages only.
        const SamlOutcome outcome = ConnectAndQuery(OktaKeys(c.keys));
        EXPECT_EQ(outcome.value, "1") << outcome.message;
        const std::string requests = idp_->Requests();
        if (c.qrPath != nullptr) {
            EXPECT_EQ(browser.ExitCode(), 0) << browser.Log();
            // Checks the page from both ends: the browser's log shows the address and title it
            // displayed, and the provider's record shows the GET for the same path.
            EXPECT_NE(browser.Log().find(std::string("PAGE ") + idp_->Url(c.qrPath) + " title=\"Okta enrolment\""),
                      std::string::npos)
                << browser.Log();
            EXPECT_NE(requests.find(std::string("\"method\": \"GET\", \"path\": \"") + c.qrPath + "\""),
                      std::string::npos)
                << requests;
        } else {
            // An empty log shows that the SMS case opened no page at all.
            EXPECT_EQ(browser.Log(), "");
        }
        EXPECT_NE(requests.find("/lifecycle/activate"), std::string::npos);
    }
}

// The keys match the table's plain sign-in; only the second argument differs and sends the role
// call to Corbel. The empty Pylon list proves the assertion did not go there as well.
TEST_F(OktaE2e, CorbelTakesTheAssertionWhenEnabled) {
    const SamlOutcome outcome = ConnectAndQuery(OktaKeys(""), true);
    EXPECT_TRUE(SQL_SUCCEEDED(outcome.connect)) << outcome.message;
    EXPECT_EQ(outcome.value, "1") << outcome.message;
    EXPECT_EQ(PylonRequests(), "[]");
}

}  // namespace
}  // namespace quarry_e2e
