#ifndef TAV_COMMON_ENVIRONMENT_H
#define TAV_COMMON_ENVIRONMENT_H
/*
 * The process's environment variables, by tav_string name and value.
 *
 * Thread safety: these act on the process environment without a lock of their own; callers must not
 * change the environment while other threads read it.
 */
#include <tav/common/allocator.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_string;

/* A set variable gives a new string with its value (possibly empty); an unset one gives null and
 * success. A failure to make the string raises TAV_ERROR_ENVIRONMENT_GET. */
int tav_get_environment_value(
    struct tav_allocator *allocator, const struct tav_string *variable_name, struct tav_string **value_out);

/* Sets, overwriting an earlier value; TAV_ERROR_ENVIRONMENT_SET on a platform failure. */
int tav_set_environment_value(const struct tav_string *variable_name, const struct tav_string *value);

/* TAV_ERROR_ENVIRONMENT_UNSET on a platform failure. */
int tav_unset_environment_value(const struct tav_string *variable_name);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_ENVIRONMENT_H */
