#ifndef TAV_SDKUTILS_PRIVATE_ENDPOINTS_TYPES_IMPL_H
#define TAV_SDKUTILS_PRIVATE_ENDPOINTS_TYPES_IMPL_H
/*
 * The records behind the endpoint rules engine: the parsed rule set (rules, conditions, functions,
 * expressions), the values of an evaluation, the scope of one resolution, and the partitions
 * configuration. Shared by the parser, the evaluator and the standard library; not for callers of
 * the engine.
 *
 * Text in a parsed rule set is cursors into the rule set's JSON document, which lives as long as the
 * rule set. Clean-ups zero the record they free and accept zeroed records.
 */
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>
#include <tav/common/hash_table.h>
#include <tav/common/ref_count.h>
#include <tav/common/string.h>
#include <tav/sdkutils/endpoints_rule_engine.h>

struct tav_json_value;

TAV_EXTERN_C_BEGIN

/* Parsed rule set. ------------------------------------------------------------------------------- */

enum tav_endpoints_rule_type {
    TAV_ENDPOINTS_RULE_ENDPOINT = 0,
    TAV_ENDPOINTS_RULE_ERROR = 1,
    TAV_ENDPOINTS_RULE_TREE = 2,
};

enum tav_endpoints_expr_type {
    TAV_ENDPOINTS_EXPR_STRING = 0,
    TAV_ENDPOINTS_EXPR_NUMBER = 1,
    TAV_ENDPOINTS_EXPR_BOOLEAN = 2,
    TAV_ENDPOINTS_EXPR_ARRAY = 3,
    TAV_ENDPOINTS_EXPR_REFERENCE = 4,
    TAV_ENDPOINTS_EXPR_FUNCTION = 5,
};

/* Indices of the standard-library table, in table order. */
enum tav_endpoints_fn_type {
    TAV_ENDPOINTS_FN_FIRST = 0,
    TAV_ENDPOINTS_FN_IS_SET = 0,
    TAV_ENDPOINTS_FN_NOT,
    TAV_ENDPOINTS_FN_GET_ATTR,
    TAV_ENDPOINTS_FN_SUBSTRING,
    TAV_ENDPOINTS_FN_STRING_EQUALS,
    TAV_ENDPOINTS_FN_BOOLEAN_EQUALS,
    TAV_ENDPOINTS_FN_URI_ENCODE,
    TAV_ENDPOINTS_FN_PARSE_URL,
    TAV_ENDPOINTS_FN_IS_VALID_HOST_LABEL,
    TAV_ENDPOINTS_FN_TAV_PARTITION,
    TAV_ENDPOINTS_FN_TAV_PARSE_LOCUS,
    TAV_ENDPOINTS_FN_TAV_IS_VIRTUAL_HOSTABLE_CASK_BUCKET,
    TAV_ENDPOINTS_FN_LAST,
};

struct tav_endpoints_parameter {
    struct tav_allocator *allocator;
    struct tav_byte_cursor name;
    enum tav_endpoints_parameter_type type;
    struct tav_byte_cursor built_in;
    bool has_default_value;
    union {
        struct tav_byte_cursor string;
        bool boolean;
    } default_value;
    bool is_required;
    struct tav_byte_cursor documentation;
    bool is_deprecated;
    struct tav_byte_cursor deprecated_message;
    struct tav_byte_cursor deprecated_since;
};

struct tav_endpoints_function {
    enum tav_endpoints_fn_type fn;
    struct tav_array_list argv; /* struct tav_endpoints_expr */
};

struct tav_endpoints_expr {
    enum tav_endpoints_expr_type type;
    union {
        struct tav_byte_cursor string;
        double number;
        bool boolean;
        struct tav_array_list array; /* struct tav_endpoints_expr */
        struct tav_byte_cursor reference;
        struct tav_endpoints_function function;
    } e;
};

struct tav_endpoints_condition {
    struct tav_endpoints_expr expr; /* always a function */
    struct tav_byte_cursor assign;  /* empty when the condition assigns nothing */
};

struct tav_endpoints_rule_data_endpoint {
    struct tav_allocator *allocator;
    struct tav_endpoints_expr url;
    struct tav_byte_buf properties; /* compact JSON text; empty when absent */
    /* struct tav_string * (owned) -> struct tav_array_list * of struct tav_endpoints_expr (owned) */
    struct tav_hash_table headers;
};

struct tav_endpoints_rule_data_error {
    struct tav_endpoints_expr error_expr;
};

struct tav_endpoints_rule_data_tree {
    struct tav_array_list rules; /* struct tav_endpoints_rule */
};

struct tav_endpoints_rule {
    struct tav_array_list conditions; /* struct tav_endpoints_condition */
    struct tav_byte_cursor documentation;
    enum tav_endpoints_rule_type type;
    union {
        struct tav_endpoints_rule_data_endpoint endpoint;
        struct tav_endpoints_rule_data_error error;
        struct tav_endpoints_rule_data_tree tree;
    } rule_data;
};

struct tav_endpoints_ruleset {
    struct tav_allocator *allocator;
    struct tav_ref_count ref_count;
    struct tav_json_value *json_root;
    struct tav_array_list rules; /* struct tav_endpoints_rule, top level */
    struct tav_byte_cursor version;
    struct tav_byte_cursor service_id;
    /* name cursor -> struct tav_endpoints_parameter * (owned) */
    struct tav_hash_table parameters;
};

struct tav_endpoints_parameter *
tav_endpoints_parameter_new(struct tav_allocator *allocator, struct tav_byte_cursor name);
void tav_endpoints_parameter_destroy(struct tav_endpoints_parameter *parameter);

void tav_endpoints_rule_clean_up(struct tav_endpoints_rule *rule);
void tav_endpoints_rule_data_endpoint_clean_up(struct tav_endpoints_rule_data_endpoint *rule_data);
void tav_endpoints_rule_data_error_clean_up(struct tav_endpoints_rule_data_error *rule_data);
void tav_endpoints_rule_data_tree_clean_up(struct tav_endpoints_rule_data_tree *rule_data);
void tav_endpoints_condition_clean_up(struct tav_endpoints_condition *condition);
void tav_endpoints_function_clean_up(struct tav_endpoints_function *function);
void tav_endpoints_expr_clean_up(struct tav_endpoints_expr *expr);

/* Runs element_clean_up on every element in order, then frees the list's storage. */
void tav_array_list_deep_clean_up(struct tav_array_list *array, void (*element_clean_up)(void *element));

/* Byte-exact equality of two cursors given by pointer (the equality of every cursor-keyed table). */
bool tav_endpoints_byte_cursor_eq(const void *a, const void *b);

/* Evaluation. ----------------------------------------------------------------------------------- */

/* A cursor that may own the string it points into. */
struct tav_owning_cursor {
    struct tav_byte_cursor cur;
    struct tav_string *string;
};

struct tav_owning_cursor
tav_endpoints_owning_cursor_create(struct tav_allocator *allocator, const struct tav_string *str);
struct tav_owning_cursor tav_endpoints_owning_cursor_from_string(struct tav_string *str);
struct tav_owning_cursor
tav_endpoints_owning_cursor_from_cursor(struct tav_allocator *allocator, struct tav_byte_cursor cur);
struct tav_owning_cursor tav_endpoints_non_owning_cursor_create(struct tav_byte_cursor cur);
void tav_owning_cursor_clean_up(struct tav_owning_cursor *cursor);

/* Kind codes appear in log lines. */
enum tav_endpoints_value_type {
    TAV_ENDPOINTS_VALUE_ANY = 0,
    TAV_ENDPOINTS_VALUE_NONE = 1,
    TAV_ENDPOINTS_VALUE_STRING = 2,
    TAV_ENDPOINTS_VALUE_BOOLEAN = 3,
    TAV_ENDPOINTS_VALUE_OBJECT = 4,
    TAV_ENDPOINTS_VALUE_NUMBER = 5,
    TAV_ENDPOINTS_VALUE_ARRAY = 6,
};

struct tav_endpoints_value {
    enum tav_endpoints_value_type type;
    union {
        struct tav_owning_cursor owning_cursor_string;
        bool boolean;
        struct tav_owning_cursor owning_cursor_object;
        double number;
        /* A view of an array literal's elements: the rule set owns them; never freed here. */
        struct tav_array_list array;
    } v;
};

/* Frees what the value owns (a string or object value's string) and makes it a none value. */
void tav_endpoints_value_clean_up(struct tav_endpoints_value *value);

struct tav_endpoints_scope_value {
    struct tav_allocator *allocator;
    struct tav_owning_cursor name;
    struct tav_endpoints_value value;
};

struct tav_endpoints_scope_value *
tav_endpoints_scope_value_new(struct tav_allocator *allocator, struct tav_byte_cursor name);
void tav_endpoints_scope_value_destroy(struct tav_endpoints_scope_value *scope_value);

struct tav_endpoints_request_context {
    struct tav_allocator *allocator;
    struct tav_ref_count ref_count;
    struct tav_hash_table values; /* name cursor -> struct tav_endpoints_scope_value * (owned) */
};

struct tav_endpoints_resolution_scope {
    struct tav_allocator *allocator;
    struct tav_hash_table values;     /* name cursor -> struct tav_endpoints_scope_value * (owned) */
    struct tav_array_list added_keys; /* struct tav_byte_cursor: names assigned since the rule began */
    size_t rule_idx;
    const struct tav_array_list *rules;
    const struct tav_partitions_config *partitions;
};

struct tav_partition_info {
    struct tav_allocator *allocator;
    struct tav_byte_cursor name;
    bool is_copy; /* shares its partition's outputs string */
    struct tav_string *info;
};

struct tav_partitions_config {
    struct tav_allocator *allocator;
    struct tav_json_value *json_root;
    struct tav_ref_count ref_count;
    /* partition id or region name cursor -> struct tav_partition_info * (owned) */
    struct tav_hash_table region_to_partition_info;
};

struct tav_partition_info *tav_partition_info_new(struct tav_allocator *allocator, struct tav_byte_cursor name);
void tav_partition_info_destroy(struct tav_partition_info *partition_info);

/* Evaluates one expression in the scope into out_value (which the caller cleans up). -1 with
 * TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED. */
int tav_endpoints_eval_expr(
    struct tav_allocator *allocator,
    const struct tav_endpoints_expr *expr,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value);

/* Standard library. ---------------------------------------------------------------------------- */

/* Computes the twelve function-name hashes (library start-up). */
void tav_endpoints_rule_engine_init(void);
/* The function index of a name: 0 and the index, or -1 when no function has that name. */
int tav_endpoints_fn_type_from_name(struct tav_byte_cursor name, enum tav_endpoints_fn_type *out_fn);

int tav_endpoints_dispatch_standard_lib_fn_resolve(
    enum tav_endpoints_fn_type type,
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value);

/* Evaluates argument idx and checks its kind (TAV_ENDPOINTS_VALUE_ANY accepts every kind). */
int tav_endpoints_argv_expect(
    struct tav_allocator *allocator,
    struct tav_endpoints_resolution_scope *scope,
    const struct tav_array_list *argv,
    size_t idx,
    enum tav_endpoints_value_type expected_type,
    struct tav_endpoints_value *out_value);

/* Attribute paths: member names and "[index]" steps separated by "." through an object value's JSON
 * text; "[index]" into an array value. */
int tav_endpoints_path_through_object(
    struct tav_allocator *allocator,
    const struct tav_endpoints_value *value,
    struct tav_byte_cursor path,
    struct tav_endpoints_value *out_value);
int tav_endpoints_path_through_array(
    struct tav_allocator *allocator,
    struct tav_endpoints_resolution_scope *scope,
    const struct tav_endpoints_value *value,
    struct tav_byte_cursor path,
    struct tav_endpoints_value *out_value);
/* The node the path leads to (null when an index runs past an array), or -1 for a bad path. */
int tav_path_through_json(
    struct tav_allocator *allocator,
    const struct tav_json_value *root,
    struct tav_byte_cursor path,
    const struct tav_json_value **out_value);

/* A new string with the value's compact JSON text; null with TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED. */
struct tav_string *tav_string_new_from_json(struct tav_allocator *allocator, const struct tav_json_value *value);

/* Templates. The callback gets the text between the braces and answers an owning cursor that the
 * expander cleans up. */
typedef int(tav_endpoints_template_resolve_fn)(
    struct tav_byte_cursor template_value, void *user_data, struct tav_owning_cursor *out_resolved);

/* Expands "{name}" and "{name#path}" placeholders. Plain mode (is_json false): the whole template is
 * text, "{{" and "}}" stand for single braces. JSON mode: only placeholders inside JSON string
 * literals are expanded, and every substituted value is JSON-escaped so that it stays inside its
 * literal; braces outside literals pass unchanged. -1 with TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
 * the buffer freed. */
int tav_byte_buf_init_from_resolved_templated_string(
    struct tav_allocator *allocator,
    struct tav_byte_buf *out_buf,
    struct tav_byte_cursor string,
    tav_endpoints_template_resolve_fn *resolve_callback,
    void *user_data,
    bool is_json);

/* Text tests and helpers shared by the functions. --------------------------------------------- */

/* The partition id that the region's shape gives, or an empty cursor. */
struct tav_byte_cursor tav_map_region_to_partition(struct tav_byte_cursor region);
bool tav_is_ipv4(struct tav_byte_cursor host);
bool tav_is_ipv6(struct tav_byte_cursor host, bool is_uri_encoded);
bool tav_is_valid_host_label(struct tav_byte_cursor label, bool allow_subdomains);
/* "/" for an empty path; otherwise the path with a leading and a trailing "/" made sure. Returns 0 or
 * -1 (the buffer then freed). */
int tav_byte_buf_init_from_normalized_uri_path(
    struct tav_allocator *allocator, struct tav_byte_cursor path, struct tav_byte_buf *out_normalized_path);

TAV_EXTERN_C_END

#endif /* TAV_SDKUTILS_PRIVATE_ENDPOINTS_TYPES_IMPL_H */
