#ifndef TAV_AUTH_SIGNING_RESULT_H
#define TAV_AUTH_SIGNING_RESULT_H
/*
 * What a signing hands back: named properties ("signature") and named lists of name/value pairs
 * ("headers" to add, "params" to add, already URI-encoded). Owns every string. One signing at a time.
 */
#include <tav/auth/auth.h>
#include <tav/common/array_list.h>
#include <tav/common/hash_table.h>
#include <tav/common/string.h>

TAV_EXTERN_C_BEGIN

struct tav_http_message;

struct tav_signing_result_property {
    struct tav_string *name;
    struct tav_string *value;
};

struct tav_signing_result {
    struct tav_allocator *allocator;
    struct tav_hash_table properties;
    struct tav_hash_table property_lists;
};

int tav_signing_result_init(struct tav_signing_result *result, struct tav_allocator *allocator);
void tav_signing_result_clean_up(struct tav_signing_result *result);
/* Copies both; replaces an existing entry of that name. */
int tav_signing_result_set_property(
    struct tav_signing_result *result,
    const struct tav_string *property_name,
    const struct tav_byte_cursor *property_value);
/* 0 always; *out_property_value none when absent. */
int tav_signing_result_get_property(
    const struct tav_signing_result *result,
    const struct tav_string *property_name,
    struct tav_string **out_property_value);
/* Appends a copied pair to the named list (made with room for 10 on first use). */
int tav_signing_result_append_property_list(
    struct tav_signing_result *result,
    const struct tav_string *list_name,
    const struct tav_byte_cursor *property_name,
    const struct tav_byte_cursor *property_value);
/* *out_list: the list of tav_signing_result_property, or none. */
void tav_signing_result_get_property_list(
    const struct tav_signing_result *result, const struct tav_string *list_name, struct tav_array_list **out_list);
/* The value of the first pair whose name equals property_name ignoring ASCII case, or none. */
void tav_signing_result_get_property_value_in_property_list(
    const struct tav_signing_result *result,
    const struct tav_string *list_name,
    const struct tav_string *property_name,
    struct tav_string **out_value);

/* Merges the result's "params" into the request path's query and appends its "headers". A failure in
 * the query step leaves the path as it was; a failure among the headers keeps those added before. */
int tav_apply_signing_result_to_http_request(
    struct tav_http_message *request, struct tav_allocator *allocator, const struct tav_signing_result *result);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_SIGNING_RESULT_H */
