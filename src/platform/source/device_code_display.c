#define _GNU_SOURCE
#include <platform/device_code_display.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

static DeviceCodeDisplayHook s_hook = NULL;
static void *s_context = NULL;

void DeviceCodeDisplaySetHook(DeviceCodeDisplayHook hook, void *context) {
    s_hook = hook;
    s_context = context;
}

/* One writev of the text and its line end; SIGPIPE is blocked for this thread meanwhile and a
 * pending one it caused is taken back, so the host's disposition is never involved. */
static int s_write_line(const char *text) {
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct iovec parts[2];
    parts[0].iov_base = (void *)text;
    parts[0].iov_len = strlen(text);
    parts[1].iov_base = (void *)"\n";
    parts[1].iov_len = 1;
    ssize_t written;
    do {
        written = writev(STDERR_FILENO, parts, 2);
    } while (written < 0 && errno == EINTR);
    const int saved = errno;
    if (written < 0 && saved == EPIPE) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&previous, SIGPIPE)) {
            struct timespec zero = {0, 0};
            sigtimedwait(&block, NULL, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    errno = saved;
    return written < 0 ? -1 : 0;
}

int DeviceCodeDisplayShow(const char *text) {
    if (text == NULL) {
        errno = EINVAL;
        return -1;
    }
    const int result = s_write_line(text);
    const int saved = errno;
    DeviceCodeDisplayHook hook = s_hook;
    if (hook != NULL)
        hook(text, s_context);
    errno = saved;
    return result;
}
