// The user-notification stand-in: the dialog program's answer, a dialog that runs out of time, and
// the string calls the prompt needs (UTF-16 length, bounded copies).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <platform/user_notification.h>

namespace {

TEST(UserNotification, AnswerTimeOutAndStrings) {
    const void *keys[] = {kCFUserNotificationAlertHeaderKey};
    CFStringRef header = CFStringCreateWithCString(kCFAllocatorDefault, "H", kCFStringEncodingUTF8);
    const void *values[] = {header};
    CFDictionaryRef dictionary = CFDictionaryCreate(
        kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    ASSERT_NE(dictionary, nullptr);

    setenv("QUARRY_PASSCODE_PROMPT", "sleep", 1); // "sleep H ''" fails at once: a cancel
    SInt32 error = 1;
    CFUserNotificationRef note = CFUserNotificationCreate(kCFAllocatorDefault, 0, 3, &error, dictionary);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(error, 0);
    CFOptionFlags flags = 0;
    EXPECT_EQ(CFUserNotificationReceiveResponse(note, 5, &flags), 0);
    EXPECT_EQ(flags, static_cast<CFOptionFlags>(kCFUserNotificationCancelResponse));
    CFRelease(note);

    setenv("QUARRY_PASSCODE_PROMPT", "yes", 1); // never ends on its own
    note = CFUserNotificationCreate(kCFAllocatorDefault, 0, 3, &error, dictionary);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(CFUserNotificationReceiveResponse(note, 0.3, &flags), -1);
    CFRelease(note);
    unsetenv("QUARRY_PASSCODE_PROMPT");
    CFRelease(dictionary);
    CFRelease(header);

    CFStringRef text =
        CFStringCreateWithCString(kCFAllocatorDefault, "a\xC3\xA9\xF0\x9F\x98\x80", kCFStringEncodingUTF8);
    EXPECT_EQ(CFStringGetLength(text), 4); // a, e-acute, and a surrogate pair
    char small[4];
    EXPECT_FALSE(CFStringGetCString(text, small, sizeof small, kCFStringEncodingUTF8));
    char room[16];
    EXPECT_TRUE(CFStringGetCString(text, room, sizeof room, kCFStringEncodingUTF8));
    EXPECT_STREQ(room, "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_FALSE(CFStringGetCString(text, room, sizeof room, kCFStringEncodingASCII));
    CFRelease(text);
}

} // namespace
