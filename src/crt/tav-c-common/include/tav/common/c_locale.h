#ifndef TAV_COMMON_C_LOCALE_H
#define TAV_COMMON_C_LOCALE_H
/*
 * The C locale as a locale object, for the *_l forms of the number and time functions (strtod_l,
 * strftime_l, ...): text the runtime and the layers above it parse or print is in the C locale
 * whatever the application set with setlocale. The process-wide locale is never changed.
 *
 * locale_t is a POSIX 2008 type: C callers define _GNU_SOURCE (or _POSIX_C_SOURCE 200809L) before
 * their first system header.
 *
 * Thread safety: the object is made once, on the first call from any thread, and never released.
 */
#include <tav/common/macros.h>

#include <locale.h>

TAV_EXTERN_C_BEGIN

/* The shared C locale; (locale_t)0 only when the system could not make one (out of memory), in
 * which case callers fall back to the plain functions. */
locale_t tav_c_locale(void);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_C_LOCALE_H */
