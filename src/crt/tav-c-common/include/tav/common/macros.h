#ifndef TAV_COMMON_MACROS_H
#define TAV_COMMON_MACROS_H
/*
 * Small macros shared by every runtime library: the success/failure results of runtime
 * functions, array sizes, C++ linkage guards and container access.
 */
#include <stddef.h>

#ifdef __cplusplus
#    define TAV_EXTERN_C_BEGIN extern "C" {
#    define TAV_EXTERN_C_END }
#else
#    define TAV_EXTERN_C_BEGIN
#    define TAV_EXTERN_C_END
#endif

/* Results of runtime functions: 0 on success, -1 after an error code was raised. */
#define TAV_OP_SUCCESS 0
#define TAV_OP_ERR (-1)

#define TAV_ARRAY_SIZE(array) (sizeof(array) / sizeof((array)[0]))

#define TAV_CONTAINER_OF(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

#define TAV_MIN(a, b) ((a) < (b) ? (a) : (b))
#define TAV_MAX(a, b) ((a) > (b) ? (a) : (b))

#define TAV_UNUSED(x) (void)(x)

#if defined(__GNUC__) || defined(__clang__)
#    define TAV_NO_RETURN __attribute__((noreturn))
#    define TAV_LIKELY(x) __builtin_expect(!!(x), 1)
#    define TAV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#    define TAV_NO_RETURN
#    define TAV_LIKELY(x) (x)
#    define TAV_UNLIKELY(x) (x)
#endif

#define TAV_STATIC_IMPL static inline

#endif /* TAV_COMMON_MACROS_H */
