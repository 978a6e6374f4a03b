/*
 * Where the desktop opens a Terminal window that shows a device sign-in's user code, this platform
 * has no shell window to open: the text goes to the process's standard error as one line, and to
 * the hook a test has set. Nothing is run and no character of the text is interpreted: the bytes go
 * out as given, so a caller passes no control a terminal would act on (the device flow refuses a
 * user code that holds one before anything is shown).
 *
 * Thread safety: DeviceCodeDisplayShow may run on any thread; the hook is set while no display runs
 * (tests set it before the sign-in and clear it after).
 */
#ifndef PLATFORM_DEVICE_CODE_DISPLAY_H
#define PLATFORM_DEVICE_CODE_DISPLAY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Receives each shown text (NUL-terminated, without the line end) and the context it was set with. */
typedef void (*DeviceCodeDisplayHook)(const char *text, void *context);

/* Sets the hook (NULL removes it). */
void DeviceCodeDisplaySetHook(DeviceCodeDisplayHook hook, void *context);

/* Writes `text` and a line end to standard error with one write (SIGPIPE-free: standard error is a
 * terminal or a file, never written to a closed pipe here without the signal blocked), then calls
 * the hook. 0 on success; -1 with errno when the text is NULL (EINVAL) or the write failed; the
 * hook is called in either case once a text was given. */
int DeviceCodeDisplayShow(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_DEVICE_CODE_DISPLAY_H */
