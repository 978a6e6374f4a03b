/*
 * Asks the user for a line of text by running an external dialog program and reading its standard
 * output. CFUserNotificationCreate picks the program, starts it with a pipe and returns at once.
 * CFUserNotificationReceiveResponse then waits for output to end, takes the exit status as
 * confirmation or cancellation and stores the first line, which CFUserNotificationGetResponseValue
 * lends out. The child process and the pipe belong to the notification object, and releasing it
 * early terminates the program.
 */
#define _GNU_SOURCE
#include <platform/user_notification.h>

#include "cf_private.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct __CFUserNotification {
    struct cf_object base;
    /* Child process to be waited for, -1 once it has been reaped. */
    pid_t pid;
    int output; /* read end of the program's standard output, -1 once closed */
    /* Raw output gathered so far, NUL-terminated; length leaves out the terminator. NULL until the
       first bytes arrive. */
    char *text;
    size_t length;
    /* Owned answer string, NULL until a response has been received. */
    CFStringRef value;
};

/* Immortal string constants of this stand-in. */
struct s_constant_string {
    /* The header comes first so that a pointer to this struct can be cast to CFStringRef. */
    struct cf_object base;
    const char *text;
    size_t length;
};
/* The lengths exclude the terminating NUL: "AlertHeader" is 5 + 6 = 11 bytes. */
static const struct s_constant_string s_header_key = {CF_IMMORTAL_HEADER(CF_TYPE_STRING), "AlertHeader", 11};
static const struct s_constant_string s_titles_key = {CF_IMMORTAL_HEADER(CF_TYPE_STRING), "TextFieldTitles", 15};
static const struct s_constant_string s_values_key = {CF_IMMORTAL_HEADER(CF_TYPE_STRING), "TextFieldValues", 15};
const CFStringRef kCFUserNotificationAlertHeaderKey = (CFStringRef)&s_header_key;
const CFStringRef kCFUserNotificationTextFieldTitlesKey = (CFStringRef)&s_titles_key;
const CFStringRef kCFUserNotificationTextFieldValuesKey = (CFStringRef)&s_values_key;

/* Ends the child and closes the pipe. Both fields are set to -1 afterwards, so a second call, such
   as the one from the finalizer after a timeout, does nothing. */
static void s_reap(struct __CFUserNotification *note, bool kill_first) {
    /* The guard matters: with a pid of -1, kill would signal every process it may reach and
       waitpid would collect an arbitrary child. */
    if (note->pid > 0) {
        if (kill_first) {
            kill(note->pid, SIGTERM);
        }
        int status = 0;
        while (waitpid(note->pid, &status, 0) == -1 && errno == EINTR) {
        }
        note->pid = -1;
    }
    if (note->output >= 0) {
        close(note->output);
        note->output = -1;
    }
}

static void s_finalize(struct cf_object *object) {
    struct __CFUserNotification *note = (struct __CFUserNotification *)object;
    s_reap(note, true);
    if (note->value != NULL) {
        CFRelease(note->value);
    }
    free(note->text);
}

static bool s_in_path(const char *program) {
    const char *path = getenv("PATH");
    if (path == NULL) {
        return false;
    }
    char candidate[4096];
    while (*path != '\0') {
        const char *end = strchr(path, ':');
        const size_t n = end ? (size_t)(end - path) : strlen(path);
        /* The 2 covers the slash and the NUL. For "/usr/bin" and "zenity" that is 8 + 6 + 2 = 16
           bytes. Empty PATH entries and entries too long for the buffer are passed over. */
        if (n > 0 && n + strlen(program) + 2 < sizeof candidate) {
            memcpy(candidate, path, n);
            candidate[n] = '/';
            strcpy(candidate + n + 1, program);
            if (access(candidate, X_OK) == 0) {
                return true;
            }
        }
        path += n;
        if (*path == ':') {
            ++path;
        }
    }
    return false;
}

/* Accepts a string or an array of strings, of which the first is used. The text is borrowed from
   the dictionary's string, and absent text comes back as an empty string, so callers need no NULL
   check. */
static const char *s_text(CFDictionaryRef dictionary, CFStringRef key) {
    const void *value = CFDictionaryGetValue(dictionary, key);
    if (value != NULL && cf_is_type(value, CF_TYPE_ARRAY)) {
        value = CFArrayGetValueAtIndex((CFArrayRef)value, 0);
    }
    const char *text = value ? CFStringGetCStringPtr((CFStringRef)value, kCFStringEncodingUTF8) : NULL;
    return text ? text : "";
}

/* The program named by the environment variable comes first, then zenity, then kdialog. NULL is
   returned, with *error set to -1, if none is available or starting it fails. */
CFUserNotificationRef CFUserNotificationCreate(
    CFAllocatorRef allocator, CFTimeInterval timeout, CFOptionFlags flags, SInt32 *error, CFDictionaryRef dictionary) {
    (void)timeout;
    (void)flags;
    if (error != NULL) {
        *error = 0;
    }
    const char *header = dictionary ? s_text(dictionary, kCFUserNotificationAlertHeaderKey) : "";
    const char *title = dictionary ? s_text(dictionary, kCFUserNotificationTextFieldTitlesKey) : "";
    const char *hook = getenv("QUARRY_PASSCODE_PROMPT");
    char *argv[8];
    /* Declared at function level because argv points into these buffers until the spawn. Longer
       text is cut: "--title=" takes 8 of the 511 usable characters, leaving 503 for the header. */
    char header_arg[512];
    char title_arg[512];
    if (hook != NULL && hook[0] != '\0') {
        argv[0] = (char *)hook;
        argv[1] = (char *)header;
        argv[2] = (char *)title;
        argv[3] = NULL;
    } else if (s_in_path("zenity")) {
        snprintf(header_arg, sizeof header_arg, "--title=%s", header);
        snprintf(title_arg, sizeof title_arg, "--text=%s", title);
        argv[0] = "zenity";
        argv[1] = "--entry";
        argv[2] = header_arg;
        argv[3] = title_arg;
        argv[4] = NULL;
    } else if (s_in_path("kdialog")) {
        argv[0] = "kdialog";
        argv[1] = "--title";
        argv[2] = (char *)header;
        argv[3] = "--inputbox";
        argv[4] = (char *)title;
        argv[5] = NULL;
    } else {
        if (error != NULL) {
            *error = -1;
        }
        return NULL;
    }
    int pipe_fds[2];
    /* Close-on-exec keeps both pipe ends out of this and other spawned programs. The duplicate on
       descriptor 1 does not inherit the flag, so the child keeps just its standard output. */
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        if (error != NULL) {
            *error = -1;
        }
        return NULL;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    pid_t pid = -1;
    /* Arguments go over as separate strings with no shell in between, so spaces and quotes in the
       header or title need no escaping. */
    const int rc = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    /* The parent must give up its write end, or read would not report end of output after the
       child exits. */
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        if (error != NULL) {
            *error = -1;
        }
        return NULL;
    }
    struct __CFUserNotification *note =
        cf_object_create(allocator, sizeof(struct __CFUserNotification), CF_TYPE_USER_NOTIFICATION, s_finalize);
    /* With no object to own the child and the pipe, they are cleaned up here so that no dialog or
       zombie process is left behind. */
    if (note == NULL) {
        kill(pid, SIGTERM);
        waitpid(pid, NULL, 0);
        close(pipe_fds[0]);
        if (error != NULL) {
            *error = -1;
        }
        return NULL;
    }
    note->pid = pid;
    note->output = pipe_fds[0];
    return note;
}

/* Uses the monotonic clock, so setting the system time does not stretch or shorten a wait. For
   example, 5 s and 250000000 ns give 5250. */
static long long s_now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Returns 0 once the program has finished, even if the user cancelled; the flags tell the two
   apart. A response can be received once, since the pipe is closed afterwards and a further call
   returns -1. */
SInt32 CFUserNotificationReceiveResponse(
    CFUserNotificationRef userNotification, CFTimeInterval timeout, CFOptionFlags *responseFlags) {
    if (responseFlags != NULL) {
        *responseFlags = 0;
    }
    if (!cf_is_type(userNotification, CF_TYPE_USER_NOTIFICATION) || userNotification->output < 0) {
        return -1;
    }
    /* A timeout of 2.5 seconds sets the deadline 2500 ms ahead. Zero or less means no limit,
       marked by -1, which poll also takes as waiting indefinitely. */
    const long long deadline = timeout > 0 ? s_now_ms() + (long long)(timeout * 1000.0) : -1;
    while (true) {
        int wait_ms = -1;
        if (deadline >= 0) {
            /* Recomputed on each pass, so signals and partial output do not extend the total wait. */
            const long long left = deadline - s_now_ms();
            if (left <= 0) {
                s_reap(userNotification, true);
                if (responseFlags != NULL) {
                    *responseFlags = kCFUserNotificationCancelResponse;
                }
                return -1;
            }
            wait_ms = (int)left;
        }
        struct pollfd fd = {.fd = userNotification->output, .events = POLLIN};
        const int ready = poll(&fd, 1, wait_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = read(userNotification->output, chunk, sizeof chunk);
        /* The limit is tested before appending, so length can end a little above it: 4095 bytes
           plus a full chunk of 256 make 4351. Reading on keeps the program from blocking on a full
           pipe. */
        if (n > 0 && userNotification->length >= 4096) {
            continue; /* an answer is one short line: the rest is read and dropped */
        }
        if (n > 0) {
            char *grown = realloc(userNotification->text, userNotification->length + (size_t)n + 1);
            if (grown == NULL) {
                s_reap(userNotification, true);
                return -1;
            }
            userNotification->text = grown;
            memcpy(grown + userNotification->length, chunk, (size_t)n);
            userNotification->length += (size_t)n;
            grown[userNotification->length] = '\0';
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break; /* end of output: the program has answered */
    }
    close(userNotification->output);
    userNotification->output = -1;
    int status = 0;
    while (waitpid(userNotification->pid, &status, 0) == -1 && errno == EINTR) {
    }
    userNotification->pid = -1;
    /* The dialog programs exit with 0 when the user accepts and with another status on cancel. A
       program ended by a signal counts as cancelled too. */
    const bool confirmed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (responseFlags != NULL) {
        *responseFlags = confirmed ? kCFUserNotificationDefaultResponse : kCFUserNotificationCancelResponse;
    }
    /* The first line of what the program printed. */
    const char *text = userNotification->text ? userNotification->text : "";
    /* Dialogs end their output with a newline that is not part of the answer: "1234\n" gives
       length 4. */
    size_t length = strcspn(text, "\r\n");
    char *line = malloc(length + 1);
    if (line == NULL) {
        return -1;
    }
    memcpy(line, text, length);
    line[length] = '\0';
    /* After a cancel the value is an empty string, whatever the program printed. */
    userNotification->value =
        CFStringCreateWithCString(kCFAllocatorDefault, confirmed ? line : "", kCFStringEncodingUTF8);
    free(line);
    return 0;
}

/* The key is compared by address, so it must be the exported constant and not an equal string. The
   returned string stays owned by the notification; a caller that needs it longer must retain it. */
CFStringRef CFUserNotificationGetResponseValue(CFUserNotificationRef userNotification, CFStringRef key, CFIndex idx) {
    if (!cf_is_type(userNotification, CF_TYPE_USER_NOTIFICATION) || key != kCFUserNotificationTextFieldValuesKey ||
        idx != 0) {
        return NULL;
    }
    return userNotification->value;
}
