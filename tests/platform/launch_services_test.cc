// The URL launcher stand-in: URLs made only from URL characters, the program run without a shell,
// and its exit status as the result.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <platform/launch_services.h>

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

    setenv("BROWSER", "true", 1);
    EXPECT_EQ(LSOpenCFURLRef(url, NULL), 0);
    setenv("BROWSER", "false", 1);
    EXPECT_EQ(LSOpenCFURLRef(url, NULL), kLSUnknownErr);
    setenv("BROWSER", "/nonexistent/browser", 1);
    EXPECT_EQ(LSOpenCFURLRef(url, NULL), kLSApplicationNotFoundErr);
    unsetenv("BROWSER");
    CFRelease(url);
}

} // namespace
