/* Stack capture, symbol texts and debugger detection. */
#define _GNU_SOURCE
#include <tav/common/backtrace.h>

#include <tav/common/assert.h>

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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

/* The executable's own path, read once. */
static char s_exe_path[1024];
static pthread_once_t s_exe_path_once = PTHREAD_ONCE_INIT;

static void s_read_exe_path(void) {
    ssize_t len = readlink("/proc/self/exe", s_exe_path, sizeof(s_exe_path) - 1);
    s_exe_path[len > 0 ? len : 0] = 0;
}

/* Position-independent modules are resolved by offset from their load address, fixed-address
 * executables by absolute address (ELF type at byte 16: 2 fixed, 3 position-independent). */
static bool s_module_is_fixed_address(const char *module) {
    int fd = open(module, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    unsigned char header[18];
    ssize_t got = read(fd, header, sizeof(header));
    close(fd);
    if (got != (ssize_t)sizeof(header) || memcmp(
                                              header,
                                              "\x7f"
                                              "ELF",
                                              4) != 0) {
        return false;
    }
    uint16_t type =
        header[5] == 2 ? (uint16_t)(header[16] << 8 | header[17]) : (uint16_t)(header[17] << 8 | header[16]);
    return type == 2;
}

/* Runs the symbolizer directly (argument vector, no shell) and reads "function\nfile:line\n".
 * False when it cannot run or knows nothing about the address. */
static bool s_symbolize(const char *module, uintptr_t address, char *out, size_t out_size) {
    char address_text[32];
    snprintf(address_text, sizeof(address_text), "0x%" PRIxPTR, address);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {"addr2line", "-f", "-C", "-e", (char *)module, address_text, NULL};
    pid_t pid;
    int spawned = posix_spawnp(&pid, "addr2line", &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return false;
    }

    char reply[2048];
    size_t used = 0;
    for (;;) {
        ssize_t got = read(fds[0], reply + used, sizeof(reply) - 1 - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += (size_t)got;
        if (used == sizeof(reply) - 1) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    reply[used] = 0;

    char *function = reply;
    char *newline = strchr(function, '\n');
    if (!newline) {
        return false;
    }
    *newline = 0;
    char *location = newline + 1;
    char *end = strchr(location, '\n');
    if (end) {
        *end = 0;
    }
    if (strncmp(function, "??", 2) == 0 && strncmp(location, "??", 2) == 0) {
        return false;
    }
    /* A name and place longer than the line are cut at its end. */
    return snprintf(out, out_size, "%s at %s", function, location) > 0;
}

char **tav_backtrace_addr2line(void *const *stack_frames, size_t stack_depth) {
    char **symbols = tav_backtrace_symbols(stack_frames, stack_depth);
    TAV_FATAL_ASSERT(symbols != NULL);
    pthread_once(&s_exe_path_once, s_read_exe_path);

    /* First pass: the texts; second: one block holding the pointer array and the texts. */
    size_t total = stack_depth * sizeof(char *);
    char **texts = calloc(stack_depth ? stack_depth : 1, sizeof(char *));
    TAV_FATAL_ASSERT(texts != NULL);
    for (size_t i = 0; i < stack_depth; ++i) {
        char line[1024];
        bool resolved = false;
        Dl_info info;
        if (dladdr(stack_frames[i], &info) && info.dli_fname) {
            const char *module = info.dli_fname;
            if (s_exe_path[0] && strstr(s_exe_path, module) != NULL) {
                module = s_exe_path;
            }
            /* A return address points behind its call: step back into the calling instruction. */
            uintptr_t address = (uintptr_t)stack_frames[i] - 1;
            if (!s_module_is_fixed_address(module)) {
                address -= (uintptr_t)info.dli_fbase;
            }
            resolved = s_symbolize(module, address, line, sizeof(line));
            if (!resolved && info.dli_sname && info.dli_saddr) {
                snprintf(
                    line,
                    sizeof(line),
                    "%s+0x%zx (%s)",
                    info.dli_sname,
                    (size_t)((uintptr_t)stack_frames[i] - (uintptr_t)info.dli_saddr),
                    info.dli_fname);
                resolved = true;
            }
        }
        if (!resolved) {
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
