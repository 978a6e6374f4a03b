/*
 * Makes URL objects from strings and opens them in a browser program. Creation accepts a fixed set
 * of ASCII characters, and the object holds a reference to its string until it is finalized.
 * Opening passes that string to a child process and blocks until the child exits, so the child's
 * exit status decides the result.
 */
#define _GNU_SOURCE
#include <platform/launch_services.h>

#include "cf_private.h"

#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

struct __CFURL {
    struct cf_object base;
    CFStringRef string;
};

static const char s_url_characters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";

static void s_url_finalize(struct cf_object *object) {
    struct __CFURL *url = (struct __CFURL *)object;
    if (url->string != NULL) {
        CFRelease(url->string);
    }
}

CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef URLString, CFURLRef baseURL) {
    const char *text = CFStringGetCStringPtr(URLString, kCFStringEncodingUTF8);
    if (text == NULL || text[0] == '\0' || baseURL != NULL) {
        return NULL;
    }
    /* Spaces, double quotes, backslashes and bytes above 127 are outside the set, so "a b" is
       refused at the space. There is no percent-encoding here; the caller must have done it. */
    for (const char *p = text; *p != '\0'; ++p) {
        if (strchr(s_url_characters, *p) == NULL) {
            return NULL;
        }
    }
    struct __CFURL *url = cf_object_create(allocator, sizeof(struct __CFURL), CF_TYPE_URL, s_url_finalize);
    if (url == NULL) {
        return NULL;
    }
    url->string = CFRetain(URLString);
    return url;
}

CFStringRef CFURLGetString(CFURLRef url) {
    return cf_is_type(url, CF_TYPE_URL) ? url->string : NULL;
}

OSStatus LSOpenCFURLRef(CFURLRef inURL, CFURLRef *outLaunchedURL) {
    if (!cf_is_type(inURL, CF_TYPE_URL) || outLaunchedURL != NULL) {
        return kLSParamErr;
    }
    const char *browser = getenv("BROWSER");
    const char *program = (browser != NULL && browser[0] != '\0') ? browser : "xdg-open";
    char *argv[3];
    argv[0] = (char *)program;
    argv[1] = (char *)CFStringGetCStringPtr(inURL->string, kCFStringEncodingUTF8);
    argv[2] = NULL;
    pid_t pid = -1;
    /* The spawn uses no shell: BROWSER is one program name looked up on PATH, not a command with
       options, and the whole URL arrives as argv[1]. */
    if (posix_spawnp(&pid, program, NULL, NULL, argv, environ) != 0) {
        return kLSApplicationNotFoundErr;
    }
    int status = 0;
    /* A signal can interrupt the wait; without the retry the child would stay unreaped. */
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            return kLSUnknownErr;
        }
    }
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : kLSUnknownErr;
}
