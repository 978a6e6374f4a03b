/*
 * Signing results and their application to an HTTP request.
 */
#include <tav/auth/signing_result.h>

#include <tav/auth/http_message_access.h>
#include <tav/auth/signable.h>
#include <tav/common/uri.h>

#define S_INITIAL_TABLE_SIZE 10
#define S_INITIAL_LIST_SIZE 10

/* Value destructor of the property_lists table, also called directly for a list the table never
   took over. Each entry owns its two strings, so they go first, then the list's storage, then the
   list struct, which s_get_or_create_list allocated separately. */
static void s_destroy_property_list(void *value) {
    struct tav_array_list *list = value;
    if (list == NULL) {
        return;
    }
    size_t count = tav_array_list_length(list);
    for (size_t i = 0; i < count; ++i) {
        struct tav_signing_result_property *property = NULL;
        if (tav_array_list_get_at_ptr(list, (void **)&property, i) == TAV_OP_SUCCESS) {
            tav_string_destroy(property->name);
            tav_string_destroy(property->value);
        }
    }
    struct tav_allocator *allocator = list->alloc;
    tav_array_list_clean_up(list);
    tav_mem_release(allocator, list);
}

/* Both tables own their keys and values through the destroy callbacks, so whatever is put into
   them must be a heap copy and never a static or borrowed string. */
int tav_signing_result_init(struct tav_signing_result *result, struct tav_allocator *allocator) {
    result->allocator = allocator;
    if (tav_hash_table_init(
            &result->properties,
            allocator,
            S_INITIAL_TABLE_SIZE,
            tav_hash_string,
            tav_hash_callback_string_eq,
            tav_hash_callback_string_destroy,
            tav_hash_callback_string_destroy) ||
        tav_hash_table_init(
            &result->property_lists,
            allocator,
            S_INITIAL_TABLE_SIZE,
            tav_hash_string,
            tav_hash_callback_string_eq,
            tav_hash_callback_string_destroy,
            s_destroy_property_list)) {
        tav_signing_result_clean_up(result);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Frees the stored strings and lists, so pointers obtained from the getters below must not be used
   after this call. */
void tav_signing_result_clean_up(struct tav_signing_result *result) {
    tav_hash_table_clean_up(&result->properties);
    tav_hash_table_clean_up(&result->property_lists);
}

/* Stores copies, so the caller keeps its own name and value. The table holds one value per name,
   which suits single items such as the signature; repeated names need the list form. */
int tav_signing_result_set_property(
    struct tav_signing_result *result,
    const struct tav_string *property_name,
    const struct tav_byte_cursor *property_value) {
    struct tav_string *name = tav_string_new_from_string(result->allocator, property_name);
    struct tav_string *value = tav_string_new_from_cursor(result->allocator, property_value);
    /* Ownership passes to the table only when the put succeeds. On a failure here the copies are
       still ours to free. */
    if (name == NULL || value == NULL || tav_hash_table_put(&result->properties, name, value, NULL)) {
        tav_string_destroy(name);
        tav_string_destroy(value);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* A missing property is not an error: the call still returns TAV_OP_SUCCESS with a NULL value, so
   callers must test the pointer and not the return code. The string stays owned by the result. */
int tav_signing_result_get_property(
    const struct tav_signing_result *result,
    const struct tav_string *property_name,
    struct tav_string **out_property_value) {
    struct tav_hash_element *element = NULL;
    tav_hash_table_find(&result->properties, property_name, &element);
    *out_property_value = element != NULL ? element->value : NULL;
    return TAV_OP_SUCCESS;
}

/* Lists come into being on the first append, so a NULL list from the getter means that nothing was
   added under that name. */
static struct tav_array_list *
s_get_or_create_list(struct tav_signing_result *result, const struct tav_string *list_name) {
    struct tav_hash_element *element = NULL;
    tav_hash_table_find(&result->property_lists, list_name, &element);
    if (element != NULL) {
        return element->value;
    }
    struct tav_array_list *list = tav_mem_acquire(result->allocator, sizeof(struct tav_array_list));
    if (list == NULL) {
        return NULL;
    }
    /* The list has no storage when its init fails, so only the struct is released. From here on
       the full destructor is the right way to undo it. */
    if (tav_array_list_init_dynamic(
            list, result->allocator, S_INITIAL_LIST_SIZE, sizeof(struct tav_signing_result_property))) {
        tav_mem_release(result->allocator, list);
        return NULL;
    }
    struct tav_string *name = tav_string_new_from_string(result->allocator, list_name);
    if (name == NULL || tav_hash_table_put(&result->property_lists, name, list, NULL)) {
        tav_string_destroy(name);
        s_destroy_property_list(list);
        return NULL;
    }
    return list;
}

/* Adds at the end and keeps duplicates, so a name can appear several times. The order of the
   appends is the order in which the entries are later put on the request. */
int tav_signing_result_append_property_list(
    struct tav_signing_result *result,
    const struct tav_string *list_name,
    const struct tav_byte_cursor *property_name,
    const struct tav_byte_cursor *property_value) {
    struct tav_array_list *list = s_get_or_create_list(result, list_name);
    if (list == NULL) {
        return TAV_OP_ERR;
    }
    struct tav_signing_result_property property = {
        .name = tav_string_new_from_cursor(result->allocator, property_name),
        .value = tav_string_new_from_cursor(result->allocator, property_value),
    };
    /* The push copies the struct, and with it the two string pointers, into the list. From then on
       the list's destructor frees them. */
    if (property.name == NULL || property.value == NULL || tav_array_list_push_back(list, &property)) {
        tav_string_destroy(property.name);
        tav_string_destroy(property.value);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

void tav_signing_result_get_property_list(
    const struct tav_signing_result *result, const struct tav_string *list_name, struct tav_array_list **out_list) {
    struct tav_hash_element *element = NULL;
    tav_hash_table_find(&result->property_lists, list_name, &element);
    *out_list = element != NULL ? element->value : NULL;
}

/* Linear search that ignores case and stops at the first match, so of duplicate names the earliest
   appended one wins. The output stays NULL when the list or the name is absent, and otherwise
   borrows the stored string. */
void tav_signing_result_get_property_value_in_property_list(
    const struct tav_signing_result *result,
    const struct tav_string *list_name,
    const struct tav_string *property_name,
    struct tav_string **out_value) {
    *out_value = NULL;
    struct tav_array_list *list = NULL;
    tav_signing_result_get_property_list(result, list_name, &list);
    if (list == NULL) {
        return;
    }
    size_t count = tav_array_list_length(list);
    for (size_t i = 0; i < count; ++i) {
        struct tav_signing_result_property *property = NULL;
        if (tav_array_list_get_at_ptr(list, (void **)&property, i) == TAV_OP_SUCCESS && property->name != NULL &&
            tav_string_eq_ignore_case(property->name, property_name)) {
            *out_value = property->value;
            return;
        }
    }
}

/* Application. ---------------------------------------------------------------------------------------- */

static int s_apply_query_params(
    struct tav_http_message *request,
    struct tav_allocator *allocator,
    const struct tav_signing_http_message_functions *functions,
    struct tav_array_list *result_params) {
    int result = TAV_OP_ERR;
    struct tav_uri old_uri;
    struct tav_uri new_uri;
    bool old_uri_made = false;
    bool new_uri_made = false;
    struct tav_array_list params;
    bool params_made = false;

    struct tav_byte_cursor path = {0};
    if (functions->get_request_path(request, &path)) {
        goto done;
    }
    /* The request path carries path and query together, so it is parsed as a URI to get at the
       parameters already there. */
    if (tav_uri_init_parse(&old_uri, allocator, &path)) {
        goto done;
    }
    old_uri_made = true;
    if (tav_array_list_init_dynamic(&params, allocator, 10, sizeof(struct tav_uri_param))) {
        goto done;
    }
    params_made = true;
    /* These parameters are cursors into the text of old_uri, so old_uri has to outlive the
       building of new_uri and is cleaned up last. */
    if (tav_uri_query_string_params(&old_uri, &params)) {
        goto done;
    }
    size_t count = tav_array_list_length(result_params);
    for (size_t i = 0; i < count; ++i) {
        struct tav_signing_result_property *property = NULL;
        if (tav_array_list_get_at_ptr(result_params, (void **)&property, i)) {
            goto done;
        }
        /* Names and values go in as stored. The signing code has already percent-encoded them, and
           encoding again would turn "%2F" into "%252F" and break the signature. */
        struct tav_uri_param param = {
            .key = tav_byte_cursor_from_string(property->name),
            .value = tav_byte_cursor_from_string(property->value),
        };
        if (tav_array_list_push_back(&params, &param)) {
            goto done;
        }
    }
    /* With a path of "/a?x=1" and one result parameter s with value 2, the rebuilt text is
       "/a?x=1&s=2": the existing parameters keep their place in front. */
    struct tav_uri_builder_options options = {
        .scheme = *tav_uri_scheme(&old_uri),
        .path = *tav_uri_path(&old_uri),
        .host_name = *tav_uri_host_name(&old_uri),
        .port = tav_uri_port(&old_uri),
        .query_params = &params,
    };
    if (tav_uri_init_from_builder_options(&new_uri, allocator, &options)) {
        goto done;
    }
    new_uri_made = true;
    if (functions->set_request_path(request, tav_byte_cursor_from_buf(&new_uri.uri_str))) {
        goto done;
    }
    result = TAV_OP_SUCCESS;
done:
    /* The structs are not zeroed at the start, so each flag tells whether its object was built and
       may be cleaned up. */
    if (params_made) {
        tav_array_list_clean_up(&params);
    }
    if (new_uri_made) {
        tav_uri_clean_up(&new_uri);
    }
    if (old_uri_made) {
        tav_uri_clean_up(&old_uri);
    }
    return result;
}

/* A result with no lists, as for anonymous credentials, leaves the request unchanged and succeeds.
   Changes are not rolled back: if adding a header fails, the new path and the headers added before
   it stay on the request. */
int tav_apply_signing_result_to_http_request(
    struct tav_http_message *request, struct tav_allocator *allocator, const struct tav_signing_result *result) {
    const struct tav_signing_http_message_functions *functions = tav_signing_get_http_message_functions();
    if (!functions->available) {
        return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
    }
    struct tav_array_list *result_params = NULL;
    tav_signing_result_get_property_list(result, g_tav_http_query_params_property_list_name, &result_params);
    if (result_params != NULL && s_apply_query_params(request, allocator, functions, result_params)) {
        return TAV_OP_ERR;
    }

    struct tav_array_list *result_headers = NULL;
    tav_signing_result_get_property_list(result, g_tav_http_headers_property_list_name, &result_headers);
    if (result_headers != NULL) {
        size_t count = tav_array_list_length(result_headers);
        for (size_t i = 0; i < count; ++i) {
            struct tav_signing_result_property *property = NULL;
            if (tav_array_list_get_at_ptr(result_headers, (void **)&property, i)) {
                return TAV_OP_ERR;
            }
            if (property->name == NULL || property->value == NULL) {
                return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
            }
            if (functions->add_header(
                    request,
                    tav_byte_cursor_from_string(property->name),
                    tav_byte_cursor_from_string(property->value))) {
                return TAV_OP_ERR;
            }
        }
    }
    return TAV_OP_SUCCESS;
}
