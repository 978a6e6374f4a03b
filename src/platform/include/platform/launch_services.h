/*
 * The part of the desktop URL and launch interfaces that the driver's browser sign-in uses: URL
 * objects made from strings, and opening a URL in the user's default browser.
 *
 * LSOpenCFURLRef starts the program named by the environment variable BROWSER when it is set and not
 * empty (a test or a user choice), otherwise xdg-open, with the URL as its one argument: through
 * posix_spawnp with an argument vector, never a shell, so no character of the URL is interpreted.
 * It waits for that program (xdg-open hands the URL over to the browser and returns).
 *
 * Thread safety: URL objects are immutable once made; LSOpenCFURLRef may run on any thread.
 */
#ifndef PLATFORM_LAUNCH_SERVICES_H
#define PLATFORM_LAUNCH_SERVICES_H

#include <platform/core_foundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct __CFURL *CFURLRef;

#define kLSParamErr (-50)
#define kLSApplicationNotFoundErr (-10814)
#define kLSUnknownErr (-10810)

/* A URL of the string's text; NULL when the text is empty or holds a character that a URL cannot
 * carry unescaped (RFC 3986 unreserved and reserved characters and "%" only). `baseURL` must be NULL. */
CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef URLString, CFURLRef baseURL);
/* The URL's text, owned by the URL. */
CFStringRef CFURLGetString(CFURLRef url);

/* 0 when the browser program ran and exited with status 0; kLSParamErr for a NULL or non-URL
 * argument; kLSApplicationNotFoundErr when the program cannot be started; kLSUnknownErr when it
 * failed. `outLaunchedURL` must be NULL. */
OSStatus LSOpenCFURLRef(CFURLRef inURL, CFURLRef *outLaunchedURL);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_LAUNCH_SERVICES_H */
