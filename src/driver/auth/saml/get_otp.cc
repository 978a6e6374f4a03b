/*
 * Shows a one-field dialog and returns the typed text. GetPasscodeFromMacOSDialog builds the
 * description, creates the notification from it, blocks for the answer and converts that to UTF-8.
 * The framework objects it creates sit in CfHolder, so a throw halfway releases them too.
 */
#include "auth/saml/get_otp.h"

#include <stdexcept>
#include <vector>

#include <platform/user_notification.h>

namespace {

// Releases a framework object on every path.
struct CfHolder {
    // Owns one reference. A holder must not be copied, since both copies would release the same
    // object.
    CFTypeRef object = nullptr;
    ~CfHolder() {
        if (object != nullptr) CFRelease(object);
    }
};

struct DialogStrings {
    CfHolder header;
    CfHolder title;
    DialogStrings() {
        header.object = CFStringCreateWithCString(kCFAllocatorDefault, "Corvane Quarry ODBC", kCFStringEncodingUTF8);
        title.object = CFStringCreateWithCString(kCFAllocatorDefault, "Please enter OTP:", kCFStringEncodingUTF8);
    }
};

CFDictionaryRef MakeDictionary(const DialogStrings& strings) {
    const void* keys[] = {kCFUserNotificationAlertHeaderKey, kCFUserNotificationTextFieldTitlesKey};
    const void* values[] = {strings.header.object, strings.title.object};
    if (strings.header.object == nullptr || strings.title.object == nullptr) return nullptr;
    // The type callbacks make the dictionary retain its keys and values, so the strings may be
    // released when DialogStrings goes out of scope in CreateDictionary.
    return CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

}  // namespace

CFDictionaryRef CreateDictionary() {
    const DialogStrings strings;
    CFDictionaryRef dictionary = MakeDictionary(strings);
    if (dictionary == nullptr) throw std::runtime_error("CFDictionaryCreate() call failed");
    return dictionary;
}

std::string GetPasscodeFromMacOSDialog() {
    CfHolder dictionary;
    dictionary.object = CreateDictionary();
    SInt32 error = 0;
    CfHolder notification;
    // Timeout 0 gives the dialog itself no limit; the wait below sets it.
    notification.object = CFUserNotificationCreate(kCFAllocatorDefault, 0, kCFUserNotificationPlainAlertLevel, &error,
                                                   static_cast<CFDictionaryRef>(dictionary.object));
    if (error != 0 || notification.object == nullptr) {
        throw std::runtime_error("CFUserNotificationCreate() call failed with error code: " + std::to_string(error));
    }
    auto* dialog = const_cast<CFUserNotificationRef>(static_cast<const __CFUserNotification*>(notification.object));
    CFOptionFlags responseFlags = 0;
    // A non-zero result means that no response arrived within the 120 seconds.
    if (CFUserNotificationReceiveResponse(dialog, 120, &responseFlags) != 0) {
        throw std::runtime_error("CFNotificationReceiveResponse() call failed with response flags: " +
                                 std::to_string(responseFlags));
    }
    // Obtained through a Get function, so it belongs to the notification and is not released here.
    CFStringRef value = CFUserNotificationGetResponseValue(dialog, kCFUserNotificationTextFieldValuesKey, 0);
    // Room for the longest UTF-8 form of the text, so a passcode outside ASCII is read whole.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(value), kCFStringEncodingUTF8) + 1;
    // A passcode of 6 characters gets 6 * 3 + 1 = 19 bytes, the last for the terminating zero.
    std::vector<char> buffer(static_cast<size_t>(size));
    if (value == nullptr || !CFStringGetCString(value, buffer.data(), size, kCFStringEncodingUTF8)) {
        throw std::runtime_error("Failed to get user OTP input");
    }
    return std::string(buffer.data());
}
