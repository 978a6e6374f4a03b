/* The rule-set parser: a rule-set JSON document into the records of endpoints_types_impl.h. */
#include <tav/common/json.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>

#include <string.h>

/* Turns rule-set JSON text into a reference-counted record that holds parameters and a tree of
   rules, and gives read access to the result. Parsing goes top down: the root members are read
   first, then the parameters into a hash table, then the rules array, where a tree rule leads back
   into the same array parser and function arguments lead back into the expression parser. String
   fields are stored as the cursors the JSON getters hand out, and the JSON tree stays in the rule
   set until it is destroyed. A failure at any depth cleans up what was built so far and returns an
   error to the caller above, so a caller gets either a whole rule set or NULL. */
void tav_endpoints_header_value_list_destroy(void *list);

#define LOG_PARSE_ERROR(...) TAV_LOGF_ERROR(TAV_LS_SDKUTILS_ENDPOINTS_PARSING, __VA_ARGS__)

/* The cursor points at the text itself, so it is used here with string literals, which outlive
   each record that keeps one. */
static struct tav_byte_cursor s_cursor(const char *text) {
    return tav_byte_cursor_from_c_str(text);
}

/* Looks up one member by name. A node that is not an object gives NULL, the same answer callers
   use for an absent member, so they need no separate check of the container. */
static const struct tav_json_value *s_member(const struct tav_json_value *node, const char *name) {
    if (!tav_json_value_is_object(node)) {
        return NULL;
    }
    return tav_json_value_get_from_object(node, s_cursor(name));
}

struct tav_byte_cursor tav_endpoints_get_supported_ruleset_version(void) {
    return s_cursor("1.0");
}

/* Declared ahead because the grammar is recursive: an expression can be a function, a function's
   arguments are expressions, and a tree rule holds further rules. */
static int
s_parse_expr(struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_endpoints_expr *expr);
static int
s_parse_function(struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_endpoints_expr *expr);
static int
s_parse_rules_array(struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_array_list *rules);

/* Adapts the typed clean-up to the void pointer signature that the list's deep clean-up calls for
   each element. */
static void s_expr_clean_up_cb(void *expr) {
    tav_endpoints_expr_clean_up(expr);
}

/* Parses every element of a JSON array into a list of expressions sized for it. */
static int s_parse_expr_array(
    struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_array_list *out_list) {
    /* An empty array skips the loop and succeeds with an empty list. */
    size_t count = tav_json_get_array_size(node);
    if (tav_array_list_init_dynamic(out_list, allocator, count, sizeof(struct tav_endpoints_expr))) {
        return TAV_OP_ERR;
    }
    for (size_t i = 0; i < count; ++i) {
        struct tav_endpoints_expr expr;
        /* Zeroed so that the clean-up below meets a defined record. */
        memset(&expr, 0, sizeof(expr));
        /* One failure path serves both cases: the element did not parse, or it parsed but could
           not be stored. In the second case the local record still owns its contents, so it must
           be cleaned here because the list does not hold it. */
        if (s_parse_expr(allocator, tav_json_get_array_element(node, i), &expr) ||
            tav_array_list_push_back(out_list, &expr)) {
            tav_endpoints_expr_clean_up(&expr);
            LOG_PARSE_ERROR("Failed to iterate through array.");
            /* Releases the elements already stored, so a caller that sees an error has nothing of
               this list left to free. */
            tav_array_list_deep_clean_up(out_list, s_expr_clean_up_cb);
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Picks the expression kind from the JSON kind: strings, numbers, booleans and arrays map
   directly, and what remains must be a reference or a function. For example, [3, {"ref":
   "Region"}] becomes an ARRAY expression holding a NUMBER with 3 and a REFERENCE to Region. A JSON
   null matches none of these and ends as an error in s_parse_function. */
static int
s_parse_expr(struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_endpoints_expr *expr) {
    /* Done before any return, so callers may pass an uninitialised record and can clean it up
       after a failure. */
    memset(expr, 0, sizeof(*expr));
    if (tav_json_value_is_string(node)) {
        expr->type = TAV_ENDPOINTS_EXPR_STRING;
        tav_json_value_get_string(node, &expr->e.string);
        return TAV_OP_SUCCESS;
    }
    if (tav_json_value_is_number(node)) {
        expr->type = TAV_ENDPOINTS_EXPR_NUMBER;
        tav_json_value_get_number(node, &expr->e.number);
        return TAV_OP_SUCCESS;
    }
    if (tav_json_value_is_boolean(node)) {
        expr->type = TAV_ENDPOINTS_EXPR_BOOLEAN;
        tav_json_value_get_boolean(node, &expr->e.boolean);
        return TAV_OP_SUCCESS;
    }
    if (tav_json_value_is_array(node)) {
        expr->type = TAV_ENDPOINTS_EXPR_ARRAY;
        if (s_parse_expr_array(allocator, node, &expr->e.array)) {
            LOG_PARSE_ERROR("Failed to parse array value type.");
            /* The failed array parse has already cleaned its list. Wiping the record removes the
               ARRAY type and the stale list, which the caller's own clean-up of this expression
               would otherwise release again. */
            memset(expr, 0, sizeof(*expr));
            return TAV_OP_ERR;
        }
        return TAV_OP_SUCCESS;
    }
    const struct tav_json_value *ref = s_member(node, "ref");
    /* The reference test comes before the function test, so an object with both "ref" and "fn" is
       read as a reference. */
    if (ref != NULL) {
        if (!tav_json_value_is_string(ref)) {
            LOG_PARSE_ERROR("Failed to parse ref.");
            return TAV_OP_ERR;
        }
        expr->type = TAV_ENDPOINTS_EXPR_REFERENCE;
        tav_json_value_get_string(ref, &expr->e.reference);
        return TAV_OP_SUCCESS;
    }
    if (s_parse_function(allocator, node, expr)) {
        LOG_PARSE_ERROR("Failed to parse expr type");
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Reads {"fn": name, "argv": [...]} into a function expression. The record stays zeroed until
   every part has parsed, so a failure leaves nothing in it to release. With argv [{"ref":
   "Region"}, 3] the result has two arguments, a reference and a number, in that order. */
static int
s_parse_function(struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_endpoints_expr *expr) {
    memset(expr, 0, sizeof(*expr));
    const struct tav_json_value *fn_node = s_member(node, "fn");
    if (fn_node == NULL) {
        LOG_PARSE_ERROR("Node is not a function.");
        return TAV_OP_ERR;
    }
    struct tav_byte_cursor fn_name;
    if (tav_json_value_get_string(fn_node, &fn_name)) {
        LOG_PARSE_ERROR("Failed to extract fn name.");
        return TAV_OP_ERR;
    }
    enum tav_endpoints_fn_type fn;
    /* The name is resolved before argv is touched, so an unknown function fails without allocating
       an argument list. */
    if (tav_endpoints_fn_type_from_name(fn_name, &fn)) {
        /* A cursor has a length and no promised terminator, so the name is printed with an
           explicit precision. */
        LOG_PARSE_ERROR(
            "Could not map function name to function type: %.*s", (int)fn_name.len, (const char *)fn_name.ptr);
        return TAV_OP_ERR;
    }
    const struct tav_json_value *argv = s_member(node, "argv");
    /* A missing argv arrives here as NULL, so this test has to turn down NULL as well as values of
       another kind. A function without arguments still needs an empty array. */
    if (!tav_json_value_is_array(argv)) {
        LOG_PARSE_ERROR("No argv or unexpected type.");
        return TAV_OP_ERR;
    }
    struct tav_array_list args;
    if (s_parse_expr_array(allocator, argv, &args)) {
        LOG_PARSE_ERROR("Failed to parse argv.");
        return TAV_OP_ERR;
    }
    expr->type = TAV_ENDPOINTS_EXPR_FUNCTION;
    expr->e.function.fn = fn;
    /* The struct copy hands the list's storage to the expression. The local args must not be
       cleaned after this point. */
    expr->e.function.argv = args;
    return TAV_OP_SUCCESS;
}

/* "url" and "error": a string, a reference or a function (no other kinds). */
static int s_parse_string_ref_or_function(
    struct tav_allocator *allocator,
    const struct tav_json_value *node,
    struct tav_endpoints_expr *expr,
    const char *function_failure) {
    /* Numbers, booleans and arrays are not tested for here. They yield no "ref" member and then
       fail in s_parse_function for lack of "fn". */
    memset(expr, 0, sizeof(*expr));
    if (tav_json_value_is_string(node)) {
        expr->type = TAV_ENDPOINTS_EXPR_STRING;
        tav_json_value_get_string(node, &expr->e.string);
        return TAV_OP_SUCCESS;
    }
    const struct tav_json_value *ref = s_member(node, "ref");
    if (ref != NULL) {
        if (!tav_json_value_is_string(ref)) {
            LOG_PARSE_ERROR("Failed to parse reference.");
            return TAV_OP_ERR;
        }
        expr->type = TAV_ENDPOINTS_EXPR_REFERENCE;
        tav_json_value_get_string(ref, &expr->e.reference);
        return TAV_OP_SUCCESS;
    }
    if (s_parse_function(allocator, node, expr)) {
        /* The caller's text is passed as an argument to a fixed format, so a percent sign in it
           would be printed and not interpreted. */
        LOG_PARSE_ERROR("%s", function_failure);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Carries the allocator and the target table through the single user_data pointer of the JSON
   object iteration. */
struct s_header_iter {
    struct tav_allocator *allocator;
    struct tav_hash_table *headers;
};

/* Called once per member of "headers". The value must be an array, even for a single header value,
   and each element may be any expression kind. The list is completed before it is put in the
   table, so the table does not hold a half-parsed header. */
static int s_on_header(
    const struct tav_byte_cursor *key, const struct tav_json_value *value, bool *out_should_continue, void *user_data) {
    (void)out_should_continue;
    struct s_header_iter *iter = user_data;
    if (!tav_json_value_is_array(value)) {
        LOG_PARSE_ERROR("Unexpected format for header value.");
        return TAV_OP_ERR;
    }
    /* The list struct itself is on the heap because the table stores a pointer to it and frees it
       later through its value destructor. */
    struct tav_array_list *exprs = tav_mem_calloc(iter->allocator, 1, sizeof(*exprs));
    size_t count = tav_json_get_array_size(value);
    if (tav_array_list_init_dynamic(exprs, iter->allocator, count, sizeof(struct tav_endpoints_expr))) {
        /* Only the struct is released here, since the list did not get initialised and has no
           elements to destroy. */
        tav_mem_release(iter->allocator, exprs);
        return TAV_OP_ERR;
    }
    for (size_t i = 0; i < count; ++i) {
        struct tav_endpoints_expr expr;
        /* The expression needs no clearing beforehand, because s_parse_expr zeroes it before doing
           anything else. */
        if (s_parse_expr(iter->allocator, tav_json_get_array_element(value, i), &expr) ||
            tav_array_list_push_back(exprs, &expr)) {
            tav_endpoints_expr_clean_up(&expr);
            LOG_PARSE_ERROR("Unexpected format for header element.");
            tav_endpoints_header_value_list_destroy(exprs);
            return TAV_OP_ERR;
        }
    }
    struct tav_string *name = tav_string_new_from_cursor(iter->allocator, key);
    /* A successful put passes the name and the list to the table, whose destructors free them. On
       failure both still belong to this function, hence the two destroy calls. */
    if (tav_hash_table_put(iter->headers, name, exprs, NULL)) {
        tav_string_destroy(name);
        tav_endpoints_header_value_list_destroy(exprs);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

static int s_parse_endpoint(
    struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_endpoints_rule_data_endpoint *data) {
    /* The error path cleans the whole record wherever parsing stopped, so fields not reached yet
       must be zero and not stack garbage. */
    memset(data, 0, sizeof(*data));
    data->allocator = allocator;
    const struct tav_json_value *url = s_member(node, "url");
    /* A missing url is accepted and becomes a string expression, while a url that is present but
       of the wrong kind fails the endpoint. */
    if (url == NULL) {
        data->url.type = TAV_ENDPOINTS_EXPR_STRING;
        data->url.e.string = s_cursor("");
    } else if (s_parse_string_ref_or_function(allocator, url, &data->url, "Failed to function.")) {
        goto on_error;
    }

    const struct tav_json_value *properties = s_member(node, "properties");
    if (properties != NULL) {
        /* Properties are kept as JSON text, not as parsed expressions. The buffer starts with
           capacity 0 and grows as the text is appended. Without a "properties" member it stays
           zeroed. */
        if (tav_byte_buf_init(&data->properties, allocator, 0) ||
            tav_byte_buf_append_json_string(properties, &data->properties)) {
            LOG_PARSE_ERROR("Failed to extract properties.");
            goto on_error;
        }
    }

    /* Set up even when there is no "headers" member, so a parsed endpoint always has a usable,
       possibly empty, table. The two destructors make it the owner of its names and value lists. */
    if (tav_hash_table_init(
            &data->headers,
            allocator,
            4,
            tav_hash_string,
            tav_hash_callback_string_eq,
            tav_hash_callback_string_destroy,
            tav_endpoints_header_value_list_destroy)) {
        goto on_error;
    }
    const struct tav_json_value *headers = s_member(node, "headers");
    if (headers != NULL) {
        struct s_header_iter iter = {.allocator = allocator, .headers = &data->headers};
        if (!tav_json_value_is_object(headers) || tav_json_const_iterate_object(headers, s_on_header, &iter)) {
            LOG_PARSE_ERROR("Failed to iterate through member fields.");
            goto on_error;
        }
    }
    return TAV_OP_SUCCESS;

on_error:
    tav_endpoints_rule_data_endpoint_clean_up(data);
    /* Replaces whatever error a lower step raised with the general parse error. The detail is left
       to the log. */
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED);
}

static void s_condition_clean_up_cb(void *condition) {
    tav_endpoints_condition_clean_up(condition);
}

/* Each condition is a function call with an optional "assign" name beside "fn" and "argv" in the
   same object. Plain values and references are rejected because s_parse_function is called
   directly, not through s_parse_expr. */
static int
s_parse_conditions(struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_array_list *out) {
    size_t count = tav_json_get_array_size(node);
    if (tav_array_list_init_dynamic(out, allocator, count, sizeof(struct tav_endpoints_condition))) {
        return TAV_OP_ERR;
    }
    for (size_t i = 0; i < count; ++i) {
        const struct tav_json_value *element = tav_json_get_array_element(node, i);
        struct tav_endpoints_condition condition;
        /* Without an "assign" member the assign cursor keeps this zero value. */
        memset(&condition, 0, sizeof(condition));
        bool ok = true;
        if (s_parse_function(allocator, element, &condition.expr)) {
            LOG_PARSE_ERROR("Failed to parse function.");
            ok = false;
        } else {
            const struct tav_json_value *assign = s_member(element, "assign");
            if (assign != NULL && tav_json_value_get_string(assign, &condition.assign)) {
                LOG_PARSE_ERROR("Unexpected value for assign.");
                ok = false;
            }
        }
        /* The flag brings a bad function, a bad assign and a failed push to one place. After a bad
           assign the function has already been parsed and owns its arguments, so the condition
           needs cleaning. */
        if (!ok || tav_array_list_push_back(out, &condition)) {
            tav_endpoints_condition_clean_up(&condition);
            LOG_PARSE_ERROR("Failed to iterate through array.");
            tav_array_list_deep_clean_up(out, s_condition_clean_up_cb);
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Reads the type first, then the conditions, then the data for that type, and last the optional
   documentation. On failure it cleans the rule itself, so the caller must not clean it again. */
static int
s_parse_rule(struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_endpoints_rule *rule) {
    memset(rule, 0, sizeof(*rule));
    struct tav_byte_cursor type;
    const struct tav_json_value *type_node = s_member(node, "type");
    if (type_node == NULL || tav_json_value_get_string(type_node, &type)) {
        LOG_PARSE_ERROR("Failed to extract rule type.");
        goto on_error;
    }
    /* Case is ignored, so "Tree" and "tree" are the same type. Any other word fails the rule. */
    if (tav_byte_cursor_eq_c_str_ignore_case(&type, "endpoint")) {
        rule->type = TAV_ENDPOINTS_RULE_ENDPOINT;
    } else if (tav_byte_cursor_eq_c_str_ignore_case(&type, "error")) {
        rule->type = TAV_ENDPOINTS_RULE_ERROR;
    } else if (tav_byte_cursor_eq_c_str_ignore_case(&type, "tree")) {
        rule->type = TAV_ENDPOINTS_RULE_TREE;
    } else {
        LOG_PARSE_ERROR("Unexpected rule type.");
        goto on_error;
    }

    const struct tav_json_value *conditions = s_member(node, "conditions");
    /* The array is required even for a rule that always applies, which then carries an empty one. */
    if (!tav_json_value_is_array(conditions)) {
        LOG_PARSE_ERROR("Conditions node missing.");
        goto on_error;
    }
    if (s_parse_conditions(allocator, conditions, &rule->conditions)) {
        LOG_PARSE_ERROR("Failed to extract conditions.");
        goto on_error;
    }

    switch (rule->type) {
        case TAV_ENDPOINTS_RULE_TREE: {
            const struct tav_json_value *rules = s_member(node, "rules");
            if (!tav_json_value_is_array(rules)) {
                LOG_PARSE_ERROR("Rules node is missing or unexpected type.");
                goto on_error;
            }
            /* Recursion happens here: each nested rule goes through s_parse_rule again and may be
               a tree itself. */
            if (s_parse_rules_array(allocator, rules, &rule->rule_data.tree.rules)) {
                LOG_PARSE_ERROR("Failed to parse rules.");
                LOG_PARSE_ERROR("Failed to extract tree rule data.");
                goto on_error;
            }
            break;
        }
        case TAV_ENDPOINTS_RULE_ERROR: {
            const struct tav_json_value *error = s_member(node, "error");
            if (error == NULL ||
                s_parse_string_ref_or_function(
                    allocator, error, &rule->rule_data.error.error_expr, "Failed to parse error rule.")) {
                /* With no "error" member the helper was not called and logged nothing, so its
                   message is written here. Both failures then leave the same lines in the log. */
                if (error == NULL) {
                    LOG_PARSE_ERROR("Failed to parse error rule.");
                }
                LOG_PARSE_ERROR("Failed to extract error rule data.");
                goto on_error;
            }
            break;
        }
        case TAV_ENDPOINTS_RULE_ENDPOINT: {
            const struct tav_json_value *endpoint = s_member(node, "endpoint");
            if (endpoint == NULL || s_parse_endpoint(allocator, endpoint, &rule->rule_data.endpoint)) {
                LOG_PARSE_ERROR("Failed to extract endpoint rule data.");
                goto on_error;
            }
            break;
        }
    }

    const struct tav_json_value *documentation = s_member(node, "documentation");
    /* A wrong kind of documentation fails the whole rule, although by now its conditions and data
       have been parsed. The error path releases them. */
    if (documentation != NULL && tav_json_value_get_string(documentation, &rule->documentation)) {
        goto on_error;
    }
    return TAV_OP_SUCCESS;

on_error:
    tav_endpoints_rule_clean_up(rule);
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED);
}

static void s_rule_clean_up_cb(void *rule) {
    tav_endpoints_rule_clean_up(rule);
}

static int
s_parse_rules_array(struct tav_allocator *allocator, const struct tav_json_value *node, struct tav_array_list *rules) {
    size_t count = tav_json_get_array_size(node);
    if (tav_array_list_init_dynamic(rules, allocator, count, sizeof(struct tav_endpoints_rule))) {
        return TAV_OP_ERR;
    }
    for (size_t i = 0; i < count; ++i) {
        struct tav_endpoints_rule rule;
        /* No clean-up of this rule, since s_parse_rule has done it. The failed push further down
           differs: there the rule is complete and still owned by this function. */
        if (s_parse_rule(allocator, tav_json_get_array_element(node, i), &rule)) {
            LOG_PARSE_ERROR("Failed to iterate through array.");
            tav_array_list_deep_clean_up(rules, s_rule_clean_up_cb);
            return TAV_OP_ERR;
        }
        if (tav_array_list_push_back(rules, &rule)) {
            tav_endpoints_rule_clean_up(&rule);
            tav_array_list_deep_clean_up(rules, s_rule_clean_up_cb);
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Parameters. */

static int s_parse_parameter_fields(const struct tav_json_value *value, struct tav_endpoints_parameter *parameter) {
    struct tav_byte_cursor type;
    const struct tav_json_value *type_node = s_member(value, "type");
    if (type_node == NULL || tav_json_value_get_string(type_node, &type)) {
        LOG_PARSE_ERROR("Failed to extract parameter type.");
        return TAV_OP_ERR;
    }
    /* The type must be settled before "default" is read, because it decides which getter is used
       there. */
    if (tav_byte_cursor_eq_c_str_ignore_case(&type, "string")) {
        parameter->type = TAV_ENDPOINTS_PARAMETER_STRING;
    } else if (tav_byte_cursor_eq_c_str_ignore_case(&type, "boolean")) {
        parameter->type = TAV_ENDPOINTS_PARAMETER_BOOLEAN;
    } else {
        LOG_PARSE_ERROR("Unexpected type for parameter.");
        return TAV_OP_ERR;
    }

    const struct tav_json_value *node = s_member(value, "documentation");
    if (node != NULL && tav_json_value_get_string(node, &parameter->documentation)) {
        LOG_PARSE_ERROR("Failed to extract parameter documentation.");
        return TAV_OP_ERR;
    }
    node = s_member(value, "builtIn");
    if (node != NULL && tav_json_value_get_string(node, &parameter->built_in)) {
        LOG_PARSE_ERROR("Unexpected type for built-in parameter field.");
        return TAV_OP_ERR;
    }
    node = s_member(value, "required");
    if (node != NULL && tav_json_value_get_boolean(node, &parameter->is_required)) {
        LOG_PARSE_ERROR("Unexpected type for required parameter field.");
        return TAV_OP_ERR;
    }
    node = s_member(value, "default");
    /* Records that the member exists, so a default of false can be told from no default at all. */
    parameter->has_default_value = node != NULL;
    if (node != NULL) {
        /* The default must match the declared type: a boolean parameter with "default": "x" fails,
           and so does a string parameter with "default": true. */
        int result = parameter->type == TAV_ENDPOINTS_PARAMETER_STRING
                         ? tav_json_value_get_string(node, &parameter->default_value.string)
                         : tav_json_value_get_boolean(node, &parameter->default_value.boolean);
        if (result) {
            LOG_PARSE_ERROR("Unexpected type for default parameter value.");
            return TAV_OP_ERR;
        }
    }
    node = s_member(value, "deprecated");
    if (node != NULL) {
        /* The presence of the member sets the flag, whatever its value. Message and since are both
           optional, and a value that is not an object simply supplies neither. */
        parameter->is_deprecated = true;
        const struct tav_json_value *field = s_member(node, "message");
        if (field != NULL && tav_json_value_get_string(field, &parameter->deprecated_message)) {
            LOG_PARSE_ERROR("Unexpected value for deprecated message.");
            return TAV_OP_ERR;
        }
        field = s_member(node, "since");
        if (field != NULL && tav_json_value_get_string(field, &parameter->deprecated_since)) {
            LOG_PARSE_ERROR("Unexpected value for deprecated since.");
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

struct s_parameter_iter {
    struct tav_allocator *allocator;
    struct tav_hash_table *parameters;
};

static int s_on_parameter(
    const struct tav_byte_cursor *key, const struct tav_json_value *value, bool *out_should_continue, void *user_data) {
    (void)out_should_continue;
    struct s_parameter_iter *iter = user_data;
    struct tav_endpoints_parameter *parameter = tav_endpoints_parameter_new(iter->allocator, *key);
    if (s_parse_parameter_fields(value, parameter)) {
        goto on_error;
    }
    /* The key is the address of the name inside the parameter, so key and value share one
       lifetime. The name must not change or move while the entry is in the table. */
    if (tav_hash_table_put(iter->parameters, &parameter->name, parameter, NULL)) {
        LOG_PARSE_ERROR("Failed to add parameter.");
        goto on_error;
    }
    return TAV_OP_SUCCESS;

on_error:
    tav_endpoints_parameter_destroy(parameter);
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED);
}

static void s_parameter_destroy_cb(void *parameter) {
    tav_endpoints_parameter_destroy(parameter);
}

/* Runs when the last reference goes, and directly from the constructor when parsing fails. It
   therefore has to cope with a rule set filled only up to some point. */
static void s_ruleset_destroy(void *data) {
    struct tav_endpoints_ruleset *ruleset = data;
    if (ruleset == NULL) {
        return;
    }
    tav_json_value_destroy(ruleset->json_root);
    /* A failure before the table was set up leaves p_impl at NULL from the zeroed allocation, and
       there is nothing to clean. */
    if (ruleset->parameters.p_impl != NULL) {
        tav_hash_table_clean_up(&ruleset->parameters);
    }
    tav_array_list_deep_clean_up(&ruleset->rules, s_rule_clean_up_cb);
    tav_mem_release(ruleset->allocator, ruleset);
}

struct tav_endpoints_ruleset *
tav_endpoints_ruleset_new_from_string(struct tav_allocator *allocator, struct tav_byte_cursor ruleset_json) {
    /* The zeroed memory lets s_ruleset_destroy tell which parts were reached if a later step
       fails. */
    struct tav_endpoints_ruleset *ruleset = tav_mem_calloc(allocator, 1, sizeof(*ruleset));
    ruleset->allocator = allocator;
    /* The default for failures. Only the version and serviceId checks replace it, which lets
       callers tell an unsupported document from a malformed one. */
    int error_code = TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED;

    ruleset->json_root = tav_json_value_new_from_string(allocator, ruleset_json);
    if (ruleset->json_root == NULL) {
        LOG_PARSE_ERROR("Failed to parse provided string as json.");
        goto on_error;
    }
    const struct tav_json_value *root = ruleset->json_root;

    const struct tav_json_value *version = s_member(root, "version");
    /* The version is required, whereas serviceId below may be absent but must be a string if
       given. */
    if (version == NULL || tav_json_value_get_string(version, &ruleset->version)) {
        LOG_PARSE_ERROR("Failed to extract version.");
        error_code = TAV_ERROR_SDKUTILS_ENDPOINTS_UNSUPPORTED_RULESET;
        goto on_error;
    }
    const struct tav_json_value *service_id = s_member(root, "serviceId");
    if (service_id != NULL && tav_json_value_get_string(service_id, &ruleset->service_id)) {
        LOG_PARSE_ERROR("Failed to extract serviceId.");
        error_code = TAV_ERROR_SDKUTILS_ENDPOINTS_UNSUPPORTED_RULESET;
        goto on_error;
    }

    /* Keys have no destructor because each one lies inside its parameter, which the value
       destructor frees. The table must exist before the iteration below, since s_on_parameter
       inserts straight into it. */
    if (tav_hash_table_init(
            &ruleset->parameters,
            allocator,
            20,
            tav_hash_byte_cursor_ptr,
            tav_endpoints_byte_cursor_eq,
            NULL,
            s_parameter_destroy_cb)) {
        goto on_error;
    }
    const struct tav_json_value *parameters = s_member(root, "parameters");
    /* The member is required. A rule set without parameters must still carry an empty object. */
    if (parameters == NULL) {
        LOG_PARSE_ERROR("Failed to extract parameters.");
        goto on_error;
    }
    struct s_parameter_iter parameter_iter = {.allocator = allocator, .parameters = &ruleset->parameters};
    if (!tav_json_value_is_object(parameters) ||
        tav_json_const_iterate_object(parameters, s_on_parameter, &parameter_iter)) {
        LOG_PARSE_ERROR("Failed to iterate through member fields.");
        LOG_PARSE_ERROR("Failed to extract parameters.");
        goto on_error;
    }

    const struct tav_json_value *rules = s_member(root, "rules");
    if (!tav_json_value_is_array(rules)) {
        LOG_PARSE_ERROR("Unexpected type for rules node.");
        goto on_error;
    }
    if (s_parse_rules_array(allocator, rules, &ruleset->rules)) {
        LOG_PARSE_ERROR("Failed to extract rules.");
        goto on_error;
    }

    /* Counting starts only once everything has parsed. Until then there is no valid count to
       release, which is why the error path calls the destroy function directly. */
    tav_ref_count_init(&ruleset->ref_count, ruleset, s_ruleset_destroy);
    return ruleset;

on_error:
    s_ruleset_destroy(ruleset);
    /* Raised after the clean-up, so it is the last error set and the one the caller reads. */
    tav_raise_error(error_code);
    return NULL;
}

/* Adds a reference and returns the same pointer, so it can be used within an assignment. NULL
   passes through unchanged. */
struct tav_endpoints_ruleset *tav_endpoints_ruleset_acquire(struct tav_endpoints_ruleset *ruleset) {
    if (ruleset != NULL) {
        tav_ref_count_acquire(&ruleset->ref_count);
    }
    return ruleset;
}

/* Always returns NULL, so a caller can write ruleset = release(ruleset) and keep no stale pointer.
   Dropping the last reference runs s_ruleset_destroy. */
struct tav_endpoints_ruleset *tav_endpoints_ruleset_release(struct tav_endpoints_ruleset *ruleset) {
    if (ruleset != NULL) {
        tav_ref_count_release(&ruleset->ref_count);
    }
    return NULL;
}

/* The table is lent, not copied: it stays valid only while the caller holds a reference to the
   rule set. Its keys are cursor pointers and its values are parameters. */
const struct tav_hash_table *tav_endpoints_ruleset_get_parameters(struct tav_endpoints_ruleset *ruleset) {
    return &ruleset->parameters;
}

struct tav_byte_cursor tav_endpoints_ruleset_get_version(const struct tav_endpoints_ruleset *ruleset) {
    return ruleset->version;
}

struct tav_byte_cursor tav_endpoints_ruleset_get_service_id(const struct tav_endpoints_ruleset *ruleset) {
    return ruleset->service_id;
}

enum tav_endpoints_parameter_type tav_endpoints_parameter_get_type(const struct tav_endpoints_parameter *parameter) {
    return parameter->type;
}

struct tav_byte_cursor tav_endpoints_parameter_get_built_in(const struct tav_endpoints_parameter *parameter) {
    return parameter->built_in;
}

bool tav_endpoints_parameters_get_is_required(const struct tav_endpoints_parameter *parameter) {
    return parameter->is_required;
}

struct tav_byte_cursor tav_endpoints_parameter_get_documentation(const struct tav_endpoints_parameter *parameter) {
    return parameter->documentation;
}

/* Tells whether a "deprecated" member was present. It can be true without any message or since
   text. */
bool tav_endpoints_parameters_get_is_deprecated(const struct tav_endpoints_parameter *parameter) {
    return parameter->is_deprecated;
}

struct tav_byte_cursor tav_endpoints_parameter_get_deprecated_message(const struct tav_endpoints_parameter *parameter) {
    return parameter->deprecated_message;
}

struct tav_byte_cursor tav_endpoints_parameter_get_deprecated_since(const struct tav_endpoints_parameter *parameter) {
    return parameter->deprecated_since;
}

/* The declared type alone decides the outcome. has_default_value is not consulted, so success
   means that the parameter is a string one, not that the rule set gave a default. */
int tav_endpoints_parameter_get_default_string(
    const struct tav_endpoints_parameter *parameter, struct tav_byte_cursor *out_cursor) {
    if (parameter->type == TAV_ENDPOINTS_PARAMETER_STRING) {
        *out_cursor = parameter->default_value.string;
        return TAV_OP_SUCCESS;
    }
    /* The output is cleared on a type mismatch, so a caller that ignores the error does not read
       an old cursor. */
    out_cursor->ptr = NULL;
    out_cursor->len = 0;
    return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
}

/* Hands out a pointer into the parameter instead of a copy, so it must not be used after the
   parameter is destroyed. For a parameter of another type the pointer is NULL and an invalid
   argument error is raised. */
int tav_endpoints_parameter_get_default_boolean(
    const struct tav_endpoints_parameter *parameter, const bool **out_bool) {
    if (parameter->type == TAV_ENDPOINTS_PARAMETER_BOOLEAN) {
        *out_bool = &parameter->default_value.boolean;
        return TAV_OP_SUCCESS;
    }
    *out_bool = NULL;
    return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
}
