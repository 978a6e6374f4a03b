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

/* The addresses one symbolizer run takes at most (its argument vector stays small). */
#define S_ADDRESSES_PER_RUN 64

/* Runs the symbolizer once for `count` addresses of one module (argument vector, no shell) and reads
 * "function\nfile:line\n" for each, in order: out[i] becomes "function at file:line" (cut at
 * `out_size`), or stays empty where the symbolizer cannot run or knows nothing about the address. */
static void s_symbolize(const char *module, const uintptr_t *addresses, size_t count, char (*out)[1024]) {
    for (size_t i = 0; i < count; ++i) {
        out[i][0] = 0;
    }
    char address_texts[S_ADDRESSES_PER_RUN][32];
    char *argv[5 + S_ADDRESSES_PER_RUN + 1] = {"addr2line", "-f", "-C", "-e", (char *)module};
    for (size_t i = 0; i < count; ++i) {
        snprintf(address_texts[i], sizeof(address_texts[i]), "0x%" PRIxPTR, addresses[i]);
        argv[5 + i] = address_texts[i];
    }
    argv[5 + count] = NULL;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int spawned = posix_spawnp(&pid, "addr2line", &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return;
    }

    /* The whole reply, read to the end so that the symbolizer never blocks on a full pipe. */
    size_t capacity = 4096;
    size_t used = 0;
    char *reply = malloc(capacity);
    TAV_FATAL_ASSERT(reply != NULL);
    for (;;) {
        if (used == capacity - 1) {
            capacity *= 2;
            reply = realloc(reply, capacity);
            TAV_FATAL_ASSERT(reply != NULL);
        }
        ssize_t got = read(fds[0], reply + used, capacity - 1 - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += (size_t)got;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    reply[used] = 0;

    char *cursor = reply;
    for (size_t i = 0; i < count; ++i) {
        char *function = cursor;
        char *newline = strchr(function, '\n');
        if (!newline) {
            break;
        }
        *newline = 0;
        char *location = newline + 1;
        char *end = strchr(location, '\n');
        if (!end) {
            break;
        }
        *end = 0;
        cursor = end + 1;
        if (strncmp(function, "??", 2) == 0 && strncmp(location, "??", 2) == 0) {
            continue;
        }
        /* A name and place longer than the line are cut at its end. */
        snprintf(out[i], sizeof(out[i]), "%s at %s", function, location);
    }
    free(reply);
}

char **tav_backtrace_addr2line(void *const *stack_frames, size_t stack_depth) {
    char **symbols = tav_backtrace_symbols(stack_frames, stack_depth);
    TAV_FATAL_ASSERT(symbols != NULL);
    pthread_once(&s_exe_path_once, s_read_exe_path);

    /* Each frame's module and the address the symbolizer takes for it. */
    const char **modules = calloc(stack_depth ? stack_depth : 1, sizeof(char *));
    uintptr_t *addresses = calloc(stack_depth ? stack_depth : 1, sizeof(uintptr_t));
    Dl_info *infos = calloc(stack_depth ? stack_depth : 1, sizeof(Dl_info));
    char(*lines)[1024] = calloc(stack_depth ? stack_depth : 1, sizeof(*lines));
    TAV_FATAL_ASSERT(modules != NULL && addresses != NULL && infos != NULL && lines != NULL);
    for (size_t i = 0; i < stack_depth; ++i) {
        if (dladdr(stack_frames[i], &infos[i]) && infos[i].dli_fname) {
            const char *module = infos[i].dli_fname;
            if (s_exe_path[0] && strstr(s_exe_path, module) != NULL) {
                module = s_exe_path;
            }
            /* A return address points behind its call: step back into the calling instruction. */
            uintptr_t address = (uintptr_t)stack_frames[i] - 1;
            if (!s_module_is_fixed_address(module)) {
                address -= (uintptr_t)infos[i].dli_fbase;
            }
            modules[i] = module;
            addresses[i] = address;
        } else {
            infos[i].dli_fname = NULL;
        }
    }

    /* One symbolizer run per module (and per S_ADDRESSES_PER_RUN of its frames): each run reads the
     * module's debugging information anew, which for a large program takes long. */
    bool *done = calloc(stack_depth ? stack_depth : 1, sizeof(bool));
    TAV_FATAL_ASSERT(done != NULL);
    for (size_t i = 0; i < stack_depth; ++i) {
        if (done[i] || !modules[i]) {
            continue;
        }
        size_t batch[S_ADDRESSES_PER_RUN];
        uintptr_t batch_addresses[S_ADDRESSES_PER_RUN];
        char(*batch_lines)[1024] = calloc(S_ADDRESSES_PER_RUN, sizeof(*batch_lines));
        TAV_FATAL_ASSERT(batch_lines != NULL);
        size_t count = 0;
        for (size_t j = i; j < stack_depth && count < S_ADDRESSES_PER_RUN; ++j) {
            if (!done[j] && modules[j] && strcmp(modules[j], modules[i]) == 0) {
                done[j] = true;
                batch[count] = j;
                batch_addresses[count] = addresses[j];
                ++count;
            }
        }
        s_symbolize(modules[i], batch_addresses, count, batch_lines);
        for (size_t k = 0; k < count; ++k) {
            memcpy(lines[batch[k]], batch_lines[k], sizeof(batch_lines[k]));
        }
        free(batch_lines);
    }
    free(done);

    /* First pass: the texts; second: one block holding the pointer array and the texts. */
    size_t total = stack_depth * sizeof(char *);
    char **texts = calloc(stack_depth ? stack_depth : 1, sizeof(char *));
    TAV_FATAL_ASSERT(texts != NULL);
    for (size_t i = 0; i < stack_depth; ++i) {
        char *line = lines[i];
        bool resolved = line[0] != 0;
        const Dl_info *info = &infos[i];
        if (!resolved && info->dli_fname && info->dli_sname && info->dli_saddr) {
            snprintf(
                line,
                sizeof(lines[i]),
                "%s+0x%zx (%s)",
                info->dli_sname,
                (size_t)((uintptr_t)stack_frames[i] - (uintptr_t)info->dli_saddr),
                info->dli_fname);
            resolved = true;
        }
        if (!resolved) {
            snprintf(line, sizeof(lines[i]), "%s", symbols[i]);
        }
        texts[i] = strdup(line);
        TAV_FATAL_ASSERT(texts[i] != NULL);
        total += strlen(line) + 1;
    }
    free(lines);
    free(infos);
    free(addresses);
    free(modules);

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
