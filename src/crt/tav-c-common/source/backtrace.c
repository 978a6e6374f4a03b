/* Stack capture, symbol texts and debugger detection. */
#define _GNU_SOURCE
#include <tav/common/backtrace.h>

#include <tav/common/assert.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

bool tav_is_debugger_present(void) {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    char text[4096];
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = 0;
    const char *tracer = strstr(text, "TracerPid:");
    if (!tracer) {
        return false;
    }
    tracer += strlen("TracerPid:");
    while (*tracer == ' ' || *tracer == '\t') {
        ++tracer;
    }
    return *tracer >= '1' && *tracer <= '9';
}

#define S_MAX_DEPTH 2147483647u

size_t tav_backtrace(void **stack_frames, size_t num_frames) {
    if (num_frames > S_MAX_DEPTH) {
        num_frames = S_MAX_DEPTH;
    }
    int count = backtrace(stack_frames, (int)num_frames);
    return count > 0 ? (size_t)count : 0;
}

char **tav_backtrace_symbols(void *const *stack_frames, size_t stack_depth) {
    if (stack_depth > S_MAX_DEPTH) {
        stack_depth = S_MAX_DEPTH;
    }
    return backtrace_symbols(stack_frames, (int)stack_depth);
}

char **tav_backtrace_addr2line(void *const *stack_frames, size_t stack_depth) {
    char **symbols = tav_backtrace_symbols(stack_frames, stack_depth);
    TAV_FATAL_ASSERT(symbols != NULL);

    /* First pass: the texts; second: one block holding the pointer array and the texts. */
    size_t total = stack_depth * sizeof(char *);
    char **texts = calloc(stack_depth ? stack_depth : 1, sizeof(char *));
    TAV_FATAL_ASSERT(texts != NULL);
    for (size_t i = 0; i < stack_depth; ++i) {
        Dl_info info;
        char line[1024];
        if (dladdr(stack_frames[i], &info) && info.dli_sname && info.dli_saddr) {
            snprintf(line, sizeof(line), "%s+0x%zx (%s)", info.dli_sname,
                     (size_t)((uintptr_t)stack_frames[i] - (uintptr_t)info.dli_saddr),
                     info.dli_fname ? info.dli_fname : "?");
        } else {
            snprintf(line, sizeof(line), "%s", symbols[i]);
        }
        texts[i] = strdup(line);
        TAV_FATAL_ASSERT(texts[i] != NULL);
        total += strlen(line) + 1;
    }

    char **block = malloc(total ? total : 1);
    TAV_FATAL_ASSERT(block != NULL);
    char *cursor = (char *)(block + stack_depth);
    for (size_t i = 0; i < stack_depth; ++i) {
        size_t len = strlen(texts[i]) + 1;
        memcpy(cursor, texts[i], len);
        block[i] = cursor;
        cursor += len;
        free(texts[i]);
    }
    free(texts);
    free(symbols);
    return block;
}
