/*
 * Reads, sets and removes process environment variables through the C library, turning its
 * failures into raised library errors.
 */
#define _GNU_SOURCE
#include <tav/common/environment.h>

#include <stdlib.h>

#include <tav/common/error.h>
#include <tav/common/string.h>

int tav_get_environment_value(
    struct tav_allocator *allocator, const struct tav_string *variable_name, struct tav_string **value_out) {

    const char *value = getenv(tav_string_c_str(variable_name));
    /* An unset variable is a success with a NULL result, so callers must check the value as well
       as the return code. */
    if (value == NULL) {
        *value_out = NULL;
        return 0;
    }
    *value_out = tav_string_new_from_c_str(allocator, value);
    if (*value_out == NULL) {
        return tav_raise_error(TAV_ERROR_ENVIRONMENT_GET);
    }
    return 0;
}

int tav_set_environment_value(const struct tav_string *variable_name, const struct tav_string *value) {
    /* The final 1 makes setenv replace an existing value. */
    if (setenv(tav_string_c_str(variable_name), tav_string_c_str(value), 1) != 0) {
        return tav_raise_error(TAV_ERROR_ENVIRONMENT_SET);
    }
    return 0;
}

int tav_unset_environment_value(const struct tav_string *variable_name) {
    if (unsetenv(tav_string_c_str(variable_name)) != 0) {
        return tav_raise_error(TAV_ERROR_ENVIRONMENT_UNSET);
    }
    return 0;
}
