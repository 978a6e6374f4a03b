// The URL launcher stand-in: URLs made only from URL characters, the program run without a shell,
// and its exit status as the result.
#include <gtest/gtest.h>

#include <platform/launch_services.h>

#include "support/scoped_env.h"

namespace {

CFURLRef Url(const char *text) {
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithString(kCFAllocatorDefault, string, NULL);
    CFRelease(string);
    return url;
}

TEST(LaunchServices, UrlsAndTheBrowserProgram) {
    EXPECT_EQ(Url("https://a b"), nullptr);
    EXPECT_EQ(Url(""), nullptr);
    CFURLRef url = Url("https://idp.example/?a=1&b=2");
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(CFURLGetString(url), kCFStringEncodingUTF8), "https://idp.example/?a=1&b=2");
    EXPECT_EQ(LSOpenCFURLRef(NULL, NULL), kLSParamErr);

    {
        quarry_test::ScopedEnv browser("BROWSER", "true");
        EXPECT_EQ(LSOpenCFURLRef(url, NULL), 0);
        browser.Set("BROWSER", "false");
        EXPECT_EQ(LSOpenCFURLRef(url, NULL), kLSUnknownErr);
        browser.Set("BROWSER", "/nonexistent/browser");
        EXPECT_EQ(LSOpenCFURLRef(url, NULL), kLSApplicationNotFoundErr);
    }
    CFRelease(url);
}

} // namespace
