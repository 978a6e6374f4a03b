/*
 * The part of the desktop's user-notification interface that the driver's passcode prompt uses: a
 * dialog with a header and one titled text field, and the text the user typed.
 *
 * The dialog is a program, started without a shell when the notification is created: the one named
 * by QUARRY_PASSCODE_PROMPT when set (a test hook or a user's own prompt; it gets the header and the
 * field title as its two arguments), else zenity, else kdialog, found in PATH. The program prints
 * the typed text on its standard output; exit status 0 is the default button, any other status a
 * cancel.
 *
 * Thread safety: one notification is used by one thread.
 */
#ifndef PLATFORM_USER_NOTIFICATION_H
#define PLATFORM_USER_NOTIFICATION_H

#include <platform/core_foundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __CFUserNotification *CFUserNotificationRef;
typedef double CFTimeInterval;
typedef int32_t SInt32;

extern const CFStringRef kCFUserNotificationAlertHeaderKey;
extern const CFStringRef kCFUserNotificationTextFieldTitlesKey;
extern const CFStringRef kCFUserNotificationTextFieldValuesKey;

enum {
    kCFUserNotificationStopAlertLevel = 0,
    kCFUserNotificationNoteAlertLevel = 1,
    kCFUserNotificationCautionAlertLevel = 2,
    kCFUserNotificationPlainAlertLevel = 3,
};
enum {
    kCFUserNotificationDefaultResponse = 0,
    kCFUserNotificationAlternateResponse = 1,
    kCFUserNotificationOtherResponse = 2,
    kCFUserNotificationCancelResponse = 3,
};

/* Shows the dialog the dictionary describes (header and text-field title strings). `*error` is 0, or
 * -1 when no dialog program can be started (NULL is returned then). */
CFUserNotificationRef CFUserNotificationCreate(
    CFAllocatorRef allocator, CFTimeInterval timeout, CFOptionFlags flags, SInt32 *error, CFDictionaryRef dictionary);
/* Waits for the answer, at most `timeout` seconds (0: no limit). 0 when the dialog ended, with the
 * button in `*responseFlags`; -1 when the time ran out (the dialog is closed then). */
SInt32 CFUserNotificationReceiveResponse(
    CFUserNotificationRef userNotification, CFTimeInterval timeout, CFOptionFlags *responseFlags);
/* The text of text field `idx` (key kCFUserNotificationTextFieldValuesKey), owned by the
 * notification; NULL before an answer. */
CFStringRef CFUserNotificationGetResponseValue(CFUserNotificationRef userNotification, CFStringRef key, CFIndex idx);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_USER_NOTIFICATION_H */
