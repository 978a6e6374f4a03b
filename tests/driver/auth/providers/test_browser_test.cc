// The test browser that the browser sign-in tests use, opened through the driver's own launcher
// ($BROWSER): headless Chromium signs in at a local HTTPS sign-in site (tests/fakes/
// login_page_service.py) whose certificate comes from a test CA, follows its redirect and its
// self-posting form to the callback, and stops at the reply page.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "auth/providers/authentication_utils.h"
#include "loopback_support.h"
#include "support/fake_process.h"
#include "support/test_browser.h"

namespace {

// The at sign here and the exclamation mark in the password are percent-encoded in a posted form,
// so the recorded request shows whether the browser encoded them properly.
constexpr char kUser[] = "alice@example.test";
constexpr char kPassword[] = "pa55-w0rd!";

// Starts a sign-in site with the test certificate. With script set to false the site gets
// --no-script, and its form then no longer posts itself. The process object is built directly in
// the caller's variable, so no copy of it is made or destroyed on return.
quarry_test::FakeProcess StartSite(bool script) {
    const auto& certs = TavTest::TestCertificates::Get();
    std::vector<std::string> args = {QUARRY_FAKES_DIR "/login_page_service.py",
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword,
                                     "--cert",
                                     certs.serverCert,
                                     "--key",
                                     certs.serverKey};
    if (!script) args.push_back("--no-script");
    return quarry_test::FakeProcess(args);
}

// The port is read from the running site, so the address is valid only for that one process.
std::string Url(const quarry_test::FakeProcess& site, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(site.Port()) + path;
}

// The site's own record of the requests it was sent (plain HTTP GET of /__requests through TLS).
std::string Requests(const quarry_test::FakeProcess& site) {
    std::string body;
    CURL* curl = curl_easy_init();
    // The address is a temporary string, which is fine because libcurl copies string options when
    // they are set.
    curl_easy_setopt(curl, CURLOPT_URL, Url(site, "/__requests").c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
    // The site's certificate comes from the test CA, which the system does not know; without this
    // file the TLS check would refuse the connection.
    curl_easy_setopt(curl, CURLOPT_CAINFO, TavTest::TestCertificates::Get().caFile.c_str());
    // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes
    // variable arguments, so no conversion would happen by itself.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
            static_cast<std::string*>(target)->append(data, size * count);
            // libcurl expects the number of bytes handled; any other count makes it abort the
            // transfer as a write error.
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return body;
}

TEST(TestBrowserTest, SignsInFollowsTheRedirectAndTheSelfPostingFormToTheReplyPage) {
    auto site = StartSite(true);
    // The browser object has to exist before LaunchBrowser is called, since the launcher reaches
    // the test browser through the environment. The entries give it the sign-in data, the CA to
    // trust and a time limit.
    quarry_test::TestBrowser browser({{"TEST_BROWSER_USER", kUser},
                                      {"TEST_BROWSER_PASSWORD", kPassword},
                                      {"TEST_BROWSER_CA", TavTest::TestCertificates::Get().caFile},
                                      {"TEST_BROWSER_TIMEOUT", "90"}});
    LaunchBrowser(Url(site, "/login?from=test"));  // returns when the run has ended

    // The launch waited for the run to end, so the exit code and log are final here without a
    // further wait.
    EXPECT_EQ(browser.ExitCode(), 0) << browser.Log();
    const std::string log = browser.Log();
    // The expected line ends the address at /login although the page was opened with ?from=test.
    // The check on "from=test" below confirms that the query is left out everywhere in the log.
    EXPECT_NE(log.find("FILL https://127.0.0.1:" + std::to_string(site.Port()) + "/login user=1 password=1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("RESULT done: You can now close this window."), std::string::npos) << log;
    EXPECT_EQ(log.find("from=test"), std::string::npos) << "queries are not logged";
    EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password is not logged";

    const std::string requests = Requests(site);
    // The site's record shows the user as alice%40example.test and the "!" as %21, so the fields
    // went out form-encoded with their values intact.
    EXPECT_NE(requests.find("UserName=alice%40example.test&Password=pa55-w0rd%21"), std::string::npos) << requests;
    EXPECT_NE(requests.find(R"("path": "/autopost")"), std::string::npos) << requests;
    // The posted value holds a plus sign, a CR LF line break and two equals signs, seen as %2B,
    // %0D%0A and %3D%3D. An unencoded plus would be read as a space by the receiver.
    EXPECT_NE(requests.find("SAMLResponse=PHNhbWw%2B%0D%0APC9zYW1sPg%3D%3D&RelayState=relay"), std::string::npos)
        << requests;
}

TEST(TestBrowserTest, DetachedLikeXdgOpenAndSubmitsAFormOfHiddenFieldsThatDoesNotPostItself) {
    auto site = StartSite(false);
    // With the detach entry the launcher gets control back while the browser is still working, so
    // nothing may be read from the run until it has ended.
    quarry_test::TestBrowser browser({{"TEST_BROWSER_USER", kUser},
                                      {"TEST_BROWSER_PASSWORD", kPassword},
                                      {"TEST_BROWSER_CA", TavTest::TestCertificates::Get().caFile},
                                      {"TEST_BROWSER_DETACH", "1"},
                                      {"TEST_BROWSER_TIMEOUT", "90"}});
    LaunchBrowser(Url(site, "/login"));  // returns at once; the run goes on in the background

    // The wait of 120 is longer than the browser's own limit of 90, so a run that hangs is ended
    // by the browser first and still leaves its log. The assertion stops the test if no end is
    // seen.
    ASSERT_TRUE(browser.WaitForEnd(120)) << browser.Log();
    EXPECT_EQ(browser.ExitCode(), 0) << browser.Log();
    // The site was started without its script, so the form stays put until the browser submits it;
    // this log line shows that it was the browser that did so.
    EXPECT_NE(browser.Log().find("AUTOSUBMIT https://127.0.0.1:" + std::to_string(site.Port()) + "/autopost"),
              std::string::npos)
        << browser.Log();
    // The form must also have arrived at the callback, which only the site's own record can
    // confirm.
    EXPECT_NE(Requests(site).find(R"("path": "/callback", "body": "SAMLResponse=)"), std::string::npos);
}

TEST(TestBrowserTest, ACertificateThatTheGivenCaDidNotIssueEndsTheRunWithAnError) {
    auto site = StartSite(true);
    // The browser is told to trust a different CA from the one behind the site's certificate. It
    // is not detached, so the launcher sees the failed run and can report it as an exception.
    quarry_test::TestBrowser browser({{"TEST_BROWSER_USER", kUser},
                                      {"TEST_BROWSER_PASSWORD", kPassword},
                                      {"TEST_BROWSER_CA", TavTest::TestCertificates::Get().otherCaFile}});
    EXPECT_THROW(LaunchBrowser(Url(site, "/login")), std::runtime_error);
    EXPECT_EQ(browser.ExitCode(), 3) << browser.Log();
    // Requests uses the right CA, so the site's record can still be read after the browser has
    // refused the connection.
    EXPECT_EQ(Requests(site).find("/login"), std::string::npos) << "no page was requested";
}

}  // namespace
