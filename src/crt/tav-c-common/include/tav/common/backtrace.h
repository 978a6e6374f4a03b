#ifndef TAV_COMMON_BACKTRACE_H
#define TAV_COMMON_BACKTRACE_H
/*
 * Stack capture and symbol texts, and debugger detection. The symbol arrays are single blocks
 * from the system heap: release them with free(). Resolution runs the "addr2line" program
 * directly (argument vector, no shell, descriptors close-on-exec) once per module of the stack.
 * Thread-safe.
 */
#include <tav/common/macros.h>

#include <stdbool.h>
#include <stddef.h>

TAV_EXTERN_C_BEGIN

/* True when a tracer is attached ("TracerPid:" in the process status is not 0). */
bool tav_is_debugger_present(void);

/* Captures at most num_frames return addresses; answers the count captured. */
size_t tav_backtrace(void **stack_frames, size_t num_frames);
/* One text per frame, or null when the platform cannot provide them. */
char **tav_backtrace_symbols(void *const *stack_frames, size_t stack_depth);
/* One resolved text per frame: "function at file:line" from addr2line, else "symbol+0xoffset
 * (module)" where the dynamic loader knows the symbol, else the platform text. All texts live
 * inside the returned block. */
char **tav_backtrace_addr2line(void *const *stack_frames, size_t stack_depth);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_BACKTRACE_H */
