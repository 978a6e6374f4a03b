// Browser launcher and sign-in utilities: address checks, the launch through $BROWSER with the address
// passed untouched, waiting for the listener, random states and the Azure assertion repairs.
#include "auth/providers/authentication_utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "auth/http/web_server.h"
#include "support/scoped_env.h"

namespace {

TEST(BrowserLauncherTest, AddressesAreCheckedBeforeLaunching) {
    MacBrowserLauncher launcher;
    // The accepted rows are full http and https addresses, with a query, a fragment or a port. The
    // refused rows differ in kind: empty, a space where "://" belongs, bytes outside ASCII, no
    // scheme, and schemes other than the two web ones.
    const std::pair<const char*, bool> cases[] = {
        {"https://idp.example/authorize?client_id=a&state=b#x", true},
        {"http://127.0.0.1:7890/quarry", true},
        {"", false},
        {"https a", false},
        {"https://idp.example/caf\xC3\xA9", false},
        {"idp.example/path", false},
        {"ftp://idp.example/", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& [uri, valid] : cases) EXPECT_EQ(launcher.IsURIValid(uri), valid) << uri;
    try {
        LaunchBrowser("https a");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid URI: https a");
    }
}

TEST(BrowserLauncherTest, TheAddressReachesTheBrowserAsOneArgument) {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char dir[] = "/tmp/quarry-browser-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/browser";
    const std::string out = std::string(dir) + "/opened";
    {
        // The inner block closes the stream before the script is run; otherwise its text could
        // still sit in the buffer. The script records its argument count and first argument as
        // "count|argument".
        std::ofstream file(script);
        file << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << out << "'\n";
    }
    chmod(script.c_str(), 0700);
    quarry_test::ScopedEnv browser("BROWSER", script);
    // A shell would split or expand this address at the ampersand, $(...), semicolon and quotes.
    // The expected record "1|" plus the same text shows that it arrived as one untouched argument.
    const std::string uri = "https://idp.example/a?x=1&y=$(touch%20/tmp/no);z='q'";
    LaunchBrowser(uri);
    // The file is read straight after the launch, so the test relies on LaunchBrowser returning
    // only once the script has finished.
    std::ifstream opened(out);
    std::stringstream text;
    text << opened.rdbuf();
    EXPECT_EQ(text.str(), "1|" + uri);

    // The directory exists but the program does not, so this failure comes from the launch itself
    // and not from the address check.
    browser.Set("BROWSER", (std::string(dir) + "/missing").c_str());
    try {
        LaunchBrowser("https://idp.example/");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to launch browser: -10814");
    }
    unlink(out.c_str());
    unlink(script.c_str());
    rmdir(dir);
}

TEST(SignInUtilities, WaitForServerStatesAndAssertions) {
    WEBServer server("s", "0", "2");
    server.LaunchServer();
    WaitForServer(server);
    EXPECT_TRUE(server.IsListening());

    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string state = GenerateState();
        EXPECT_GE(state.size(), 32u);
        EXPECT_LE(state.size(), 35u);
        EXPECT_EQ(state.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 50u);
    std::set<char> letters;
    // Fifty states of at least 32 characters give 1600 or more draws from 36 symbols, so seeing
    // more than 30 different ones is practically certain for an even choice.
    for (const auto& state : seen) letters.insert(state.begin(), state.end());
    EXPECT_GT(letters.size(), 30u);  // the whole alphabet is in use
    EXPECT_EQ(GenerateRandomInteger(5, 5), 5);

    // The entity becomes "=", "-" becomes "+" and "_" becomes "/". That leaves seven characters,
    // "ab+/cd=", so one more "=" pads the text to a multiple of four.
    EXPECT_EQ(FixAzureEncodedAssertion("ab-_cd&#x3d;"), "ab+/cd==");
    // Ten characters leave a remainder of two when divided by four, hence two padding signs.
    EXPECT_EQ(FixAzureEncodedAssertion("abcdefghij"), "abcdefghij==");
    EXPECT_EQ(WrapAzureSamlAssertion(""),
              "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"><samlp:Status><samlp:StatusCode "
              "Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/></samlp:Status></samlp:Response>");
}

}  // namespace
