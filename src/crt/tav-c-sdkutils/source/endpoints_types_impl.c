/*
 * Builds and tears down the records behind endpoint rules, evaluated values and partition lookups.
 * Tear-down is recursive: a rule cleans its conditions and then its endpoint, error or tree data,
 * a tree cleans its nested rules, and expressions descend through arrays and function arguments.
 * The clean_up functions empty a struct that sits inside something else, while the destroy
 * functions also release the heap block itself. Text is held through cursors, and an owning cursor
 * pairs the view with the string to free, or with NULL when the bytes belong to someone else.
 */
#include <tav/sdkutils/private/endpoints_types_impl.h>

#include <tav/common/json.h>

#include <string.h>

bool tav_endpoints_byte_cursor_eq(const void *a, const void *b) {
    return tav_byte_cursor_eq(a, b);
}

/* Runs the callback on each element in place and then frees the list's storage, so the callback
   must release what an element holds but not the element itself. A list whose alloc is NULL is
   skipped, so a zeroed list can be passed here. */
void tav_array_list_deep_clean_up(struct tav_array_list *array, void (*element_clean_up)(void *element)) {
    if (array == NULL || array->alloc == NULL) {
        return;
    }
    for (size_t i = 0; i < tav_array_list_length(array); ++i) {
        void *element = NULL;
        tav_array_list_get_at_ptr(array, &element, i);
        element_clean_up(element);
    }
    tav_array_list_clean_up(array);
}

struct tav_endpoints_parameter *
tav_endpoints_parameter_new(struct tav_allocator *allocator, struct tav_byte_cursor name) {
    struct tav_endpoints_parameter *parameter = tav_mem_calloc(allocator, 1, sizeof(*parameter));
    parameter->allocator = allocator;
    /* Stored as given, without copying the bytes, and the destroy function frees only the struct.
       The memory behind name has to outlive the parameter. */
    parameter->name = name;
    return parameter;
}

void tav_endpoints_parameter_destroy(struct tav_endpoints_parameter *parameter) {
    if (parameter == NULL) {
        return;
    }
    tav_mem_release(parameter->allocator, parameter);
}

static void s_expr_clean_up_cb(void *expr) {
    tav_endpoints_expr_clean_up(expr);
}

static void s_condition_clean_up_cb(void *condition) {
    tav_endpoints_condition_clean_up(condition);
}

static void s_rule_clean_up_cb(void *rule) {
    tav_endpoints_rule_clean_up(rule);
}

void tav_endpoints_function_clean_up(struct tav_endpoints_function *function) {
    tav_array_list_deep_clean_up(&function->argv, s_expr_clean_up_cb);
    /* Zeroing also clears argv.alloc, which turns a second clean-up of the same function into a
       no-op. */
    memset(function, 0, sizeof(*function));
}

/* Frees by type, which must be read before the memset wipes it. Nested expressions come back here
   through the callback: for a function whose one argument is an array of two elements, the outer
   call leads to three more, one for the array and one for each element. Other types own nothing
   that is released here and are just zeroed. */
void tav_endpoints_expr_clean_up(struct tav_endpoints_expr *expr) {
    switch (expr->type) {
        case TAV_ENDPOINTS_EXPR_ARRAY:
            tav_array_list_deep_clean_up(&expr->e.array, s_expr_clean_up_cb);
            break;
        case TAV_ENDPOINTS_EXPR_FUNCTION:
            tav_endpoints_function_clean_up(&expr->e.function);
            break;
        default:
            break;
    }
    memset(expr, 0, sizeof(*expr));
}

void tav_endpoints_condition_clean_up(struct tav_endpoints_condition *condition) {
    tav_endpoints_expr_clean_up(&condition->expr);
    memset(condition, 0, sizeof(*condition));
}

static void s_header_value_list_destroy(void *list) {
    struct tav_array_list *exprs = list;
    /* Read up front because cleaning the list resets its alloc field, and the list header itself
       is a heap block that still has to go back to the same allocator. */
    struct tav_allocator *allocator = exprs->alloc;
    tav_array_list_deep_clean_up(exprs, s_expr_clean_up_cb);
    if (allocator != NULL) {
        tav_mem_release(allocator, exprs);
    }
}

void tav_endpoints_rule_data_endpoint_clean_up(struct tav_endpoints_rule_data_endpoint *rule_data) {
    tav_endpoints_expr_clean_up(&rule_data->url);
    tav_byte_buf_clean_up(&rule_data->properties);
    /* Header keys and values are released by whatever destroy callbacks the table was initialised
       with, so none are walked here. */
    tav_hash_table_clean_up(&rule_data->headers);
    memset(rule_data, 0, sizeof(*rule_data));
}

void tav_endpoints_rule_data_error_clean_up(struct tav_endpoints_rule_data_error *rule_data) {
    tav_endpoints_expr_clean_up(&rule_data->error_expr);
    memset(rule_data, 0, sizeof(*rule_data));
}

void tav_endpoints_rule_data_tree_clean_up(struct tav_endpoints_rule_data_tree *rule_data) {
    tav_array_list_deep_clean_up(&rule_data->rules, s_rule_clean_up_cb);
    memset(rule_data, 0, sizeof(*rule_data));
}

/* The type tag decides which part of rule_data gets released, so it must match what was filled in.
   A tree rule recurses through s_rule_clean_up_cb, with stack depth following the nesting of the
   rules. */
void tav_endpoints_rule_clean_up(struct tav_endpoints_rule *rule) {
    tav_array_list_deep_clean_up(&rule->conditions, s_condition_clean_up_cb);
    switch (rule->type) {
        case TAV_ENDPOINTS_RULE_ENDPOINT:
            tav_endpoints_rule_data_endpoint_clean_up(&rule->rule_data.endpoint);
            break;
        case TAV_ENDPOINTS_RULE_ERROR:
            tav_endpoints_rule_data_error_clean_up(&rule->rule_data.error);
            break;
        case TAV_ENDPOINTS_RULE_TREE:
            tav_endpoints_rule_data_tree_clean_up(&rule->rule_data.tree);
            break;
    }
    memset(rule, 0, sizeof(*rule));
}

/* Used by the parser for the header table of endpoint rules. */
void tav_endpoints_header_value_list_destroy(void *list);
void tav_endpoints_header_value_list_destroy(void *list) {
    s_header_value_list_destroy(list);
}

/* Owning cursors. */

struct tav_owning_cursor
tav_endpoints_owning_cursor_create(struct tav_allocator *allocator, const struct tav_string *str) {
    struct tav_string *owned = tav_string_clone_or_reuse(allocator, str);
    struct tav_owning_cursor cursor = {.cur = tav_byte_cursor_from_string(owned), .string = owned};
    return cursor;
}

/* Takes over str without copying it: the returned cursor frees it on clean-up, so the caller must
   not destroy it as well. */
struct tav_owning_cursor tav_endpoints_owning_cursor_from_string(struct tav_string *str) {
    struct tav_owning_cursor cursor = {.cur = tav_byte_cursor_from_string(str), .string = str};
    return cursor;
}

struct tav_owning_cursor
tav_endpoints_owning_cursor_from_cursor(struct tav_allocator *allocator, struct tav_byte_cursor cur) {
    struct tav_string *str = tav_string_new_from_cursor(allocator, &cur);
    return tav_endpoints_owning_cursor_from_string(str);
}

/* The NULL string marks the bytes as borrowed. Clean-up then frees nothing, and the source has to
   outlive the cursor. */
struct tav_owning_cursor tav_endpoints_non_owning_cursor_create(struct tav_byte_cursor cur) {
    struct tav_owning_cursor cursor = {.cur = cur, .string = NULL};
    return cursor;
}

void tav_owning_cursor_clean_up(struct tav_owning_cursor *cursor) {
    tav_string_destroy(cursor->string);
    cursor->string = NULL;
    cursor->cur.ptr = NULL;
    cursor->cur.len = 0;
}

/* Values. */

void tav_endpoints_value_clean_up(struct tav_endpoints_value *value) {
    switch (value->type) {
        case TAV_ENDPOINTS_VALUE_STRING:
            tav_owning_cursor_clean_up(&value->v.owning_cursor_string);
            break;
        case TAV_ENDPOINTS_VALUE_OBJECT:
            tav_owning_cursor_clean_up(&value->v.owning_cursor_object);
            break;
        default:
            break;
    }
    memset(value, 0, sizeof(*value));
    /* Set by name after the memset, so the result does not depend on which number the enum gives
       to NONE. */
    value->type = TAV_ENDPOINTS_VALUE_NONE;
}

struct tav_endpoints_scope_value *
tav_endpoints_scope_value_new(struct tav_allocator *allocator, struct tav_byte_cursor name) {
    struct tav_endpoints_scope_value *scope_value = tav_mem_calloc(allocator, 1, sizeof(*scope_value));
    scope_value->allocator = allocator;
    /* The name is copied, unlike in tav_endpoints_parameter_new, so the caller's bytes may go away
       once this returns. */
    scope_value->name = tav_endpoints_owning_cursor_from_cursor(allocator, name);
    scope_value->value.type = TAV_ENDPOINTS_VALUE_NONE;
    return scope_value;
}

void tav_endpoints_scope_value_destroy(struct tav_endpoints_scope_value *scope_value) {
    if (scope_value == NULL) {
        return;
    }
    tav_owning_cursor_clean_up(&scope_value->name);
    tav_endpoints_value_clean_up(&scope_value->value);
    tav_mem_release(scope_value->allocator, scope_value);
}

/* Partition records. */

struct tav_partition_info *tav_partition_info_new(struct tav_allocator *allocator, struct tav_byte_cursor name) {
    struct tav_partition_info *info = tav_mem_calloc(allocator, 1, sizeof(*info));
    info->allocator = allocator;
    info->name = name;
    return info;
}

void tav_partition_info_destroy(struct tav_partition_info *partition_info) {
    if (partition_info == NULL) {
        return;
    }
    /* When is_copy is set, the text belongs to another record and must survive this one. Records
       start zeroed, so they own their text unless someone sets the flag. */
    if (!partition_info->is_copy) {
        tav_string_destroy(partition_info->info);
    }
    tav_mem_release(partition_info->allocator, partition_info);
}
