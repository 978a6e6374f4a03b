/* Evaluation of a rule set: request contexts, the resolution loop, expressions, templates and the
 * resolved endpoint records. */
#include <tav/common/json.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>

#include <stdio.h>
#include <string.h>

/* The evaluation steps log under the resolve subject and the template scanner below under the
   general endpoints subject, so one failed placeholder gives messages under both. */
#define LOG_RESOLVE_ERROR(...) TAV_LOGF_ERROR(TAV_LS_SDKUTILS_ENDPOINTS_RESOLVE, __VA_ARGS__)
#define LOG_TEMPLATE_ERROR(...) TAV_LOGF_ERROR(TAV_LS_SDKUTILS_ENDPOINTS_GENERAL, __VA_ARGS__)

/* Holds one counted reference to the rule set and one to the partitions table, both taken in
   tav_endpoints_rule_engine_new and dropped in s_rule_engine_destroy. Values in a resolution scope
   may point into the rule set, so these references must last for the whole of a resolve call. */
struct tav_endpoints_rule_engine {
    struct tav_allocator *allocator;
    struct tav_ref_count ref_count;
    struct tav_endpoints_ruleset *ruleset;
    struct tav_partitions_config *partitions_config;
};

/* The outcome of one resolution, either an endpoint or the message of an error rule. Its text is
   copied out of the scope and the rule set, so a record stays usable after the scope has been
   cleaned up. */
struct tav_endpoints_resolved_endpoint {
    struct tav_allocator *allocator;
    struct tav_ref_count ref_count;
    /* Selects the live member of the union below. It is set once at creation, and both the getters
       and the destructor branch on it. */
    enum tav_endpoints_resolved_endpoint_type type;
    union {
        struct {
            struct tav_byte_buf url;
            struct tav_byte_buf properties;
            struct tav_hash_table headers; /* struct tav_string * -> struct tav_array_list * of struct tav_string * */
        } endpoint;
        struct tav_byte_buf error;
    } r;
};

static void s_scope_value_destroy_cb(void *value) {
    tav_endpoints_scope_value_destroy(value);
}

/* Tables made here map a name to a scope value. The key is the address of the name cursor inside
   the value itself, which is why there is no key destructor: destroying the value also ends its
   key. The size is only a starting capacity. */
static int s_init_value_table(struct tav_hash_table *table, struct tav_allocator *allocator, size_t size) {
    return tav_hash_table_init(
        table, allocator, size, tav_hash_byte_cursor_ptr, tav_endpoints_byte_cursor_eq, NULL, s_scope_value_destroy_cb);
}

/* Request contexts. ----------------------------------------------------------------------------- */

static void s_request_context_destroy(void *data) {
    struct tav_endpoints_request_context *context = data;
    tav_hash_table_clean_up(&context->values);
    tav_mem_release(context->allocator, context);
}

/* Returns a context with one reference for the caller. The count is set up last, so a failure in
   the table set-up has to free the bare structure directly and not go through a release. */
struct tav_endpoints_request_context *tav_endpoints_request_context_new(struct tav_allocator *allocator) {
    struct tav_endpoints_request_context *context = tav_mem_calloc(allocator, 1, sizeof(*context));
    context->allocator = allocator;
    if (s_init_value_table(&context->values, allocator, 10)) {
        LOG_RESOLVE_ERROR("Failed to init request context values.");
        tav_mem_release(allocator, context);
        return NULL;
    }
    tav_ref_count_init(&context->ref_count, context, s_request_context_destroy);
    return context;
}

struct tav_endpoints_request_context *
tav_endpoints_request_context_acquire(struct tav_endpoints_request_context *context) {
    if (context != NULL) {
        tav_ref_count_acquire(&context->ref_count);
    }
    return context;
}

/* Returns NULL whatever the argument, so a caller can write "context = release(context)" and keep
   no stale pointer. */
struct tav_endpoints_request_context *
tav_endpoints_request_context_release(struct tav_endpoints_request_context *context) {
    if (context != NULL) {
        tav_ref_count_release(&context->ref_count);
    }
    return NULL;
}

/* Takes ownership of the value in both outcomes: the table holds it after success, and it is
   destroyed here after a failure. Callers must not touch it afterwards. The NULL last argument of
   the put means the caller is not told whether the name was already present. */
static int s_context_put(struct tav_endpoints_request_context *context, struct tav_endpoints_scope_value *value) {
    if (tav_hash_table_put(&context->values, &value->name.cur, value, NULL)) {
        tav_endpoints_scope_value_destroy(value);
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED);
    }
    return TAV_OP_SUCCESS;
}

/* The text is copied into the scope value, so the caller's buffer may go away after the call. A
   context knows no rule set, so the name and the type are not compared with any declared
   parameters here. */
int tav_endpoints_request_context_add_string(
    struct tav_allocator *allocator,
    struct tav_endpoints_request_context *context,
    struct tav_byte_cursor name,
    struct tav_byte_cursor value) {
    if (context == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_endpoints_scope_value *scope_value = tav_endpoints_scope_value_new(allocator, name);
    scope_value->value.type = TAV_ENDPOINTS_VALUE_STRING;
    scope_value->value.v.owning_cursor_string = tav_endpoints_owning_cursor_from_cursor(allocator, value);
    return s_context_put(context, scope_value);
}

/* Works like the string form, but the value is stored in place and needs no copy. Strings and
   booleans are also the two types that s_copy_context_value accepts when a resolution starts. */
int tav_endpoints_request_context_add_boolean(
    struct tav_allocator *allocator,
    struct tav_endpoints_request_context *context,
    struct tav_byte_cursor name,
    bool value) {
    if (context == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_endpoints_scope_value *scope_value = tav_endpoints_scope_value_new(allocator, name);
    scope_value->value.type = TAV_ENDPOINTS_VALUE_BOOLEAN;
    scope_value->value.v.boolean = value;
    return s_context_put(context, scope_value);
}

/* Rule engines. --------------------------------------------------------------------------------- */

static void s_rule_engine_destroy(void *data) {
    struct tav_endpoints_rule_engine *engine = data;
    tav_endpoints_ruleset_release(engine->ruleset);
    tav_partitions_config_release(engine->partitions_config);
    tav_mem_release(engine->allocator, engine);
}

/* Takes its own references, so the caller keeps its references to both arguments and may release
   them as soon as this returns. A null argument gives NULL with TAV_ERROR_INVALID_ARGUMENT. */
struct tav_endpoints_rule_engine *tav_endpoints_rule_engine_new(
    struct tav_allocator *allocator,
    struct tav_endpoints_ruleset *ruleset,
    struct tav_partitions_config *partitions_config) {
    if (allocator == NULL || ruleset == NULL || partitions_config == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_endpoints_rule_engine *engine = tav_mem_calloc(allocator, 1, sizeof(*engine));
    engine->allocator = allocator;
    engine->ruleset = tav_endpoints_ruleset_acquire(ruleset);
    engine->partitions_config = tav_partitions_config_acquire(partitions_config);
    tav_ref_count_init(&engine->ref_count, engine, s_rule_engine_destroy);
    return engine;
}

struct tav_endpoints_rule_engine *tav_endpoints_rule_engine_acquire(struct tav_endpoints_rule_engine *engine) {
    if (engine != NULL) {
        tav_ref_count_acquire(&engine->ref_count);
    }
    return engine;
}

/* Dropping the last reference runs s_rule_engine_destroy, which in turn gives up the engine's
   references to the rule set and the partitions. */
struct tav_endpoints_rule_engine *tav_endpoints_rule_engine_release(struct tav_endpoints_rule_engine *engine) {
    if (engine != NULL) {
        tav_ref_count_release(&engine->ref_count);
    }
    return NULL;
}

/* Resolved endpoints. --------------------------------------------------------------------------- */

static void s_header_values_destroy(void *data) {
    struct tav_array_list *values = data;
    /* Read before the list is cleaned up, because it is still needed afterwards to free the list
       structure, which s_resolve_headers allocates separately from its elements. */
    struct tav_allocator *allocator = values->alloc;
    for (size_t i = 0; i < tav_array_list_length(values); ++i) {
        struct tav_string *value = NULL;
        tav_array_list_get_at(values, &value, i);
        /* The list holds owned strings, and cleaning up the list would free only the array of
           pointers, so each string is destroyed first. */
        tav_string_destroy(value);
    }
    tav_array_list_clean_up(values);
    tav_mem_release(allocator, values);
}

/* Must cope with a half-built record, since s_build_endpoint and s_build_error release the record
   when a step fails. */
static void s_resolved_endpoint_destroy(void *data) {
    struct tav_endpoints_resolved_endpoint *resolved = data;
    if (resolved->type == TAV_ENDPOINTS_RESOLVED_ENDPOINT) {
        tav_byte_buf_clean_up(&resolved->r.endpoint.url);
        tav_byte_buf_clean_up(&resolved->r.endpoint.properties);
        /* The header table is set up last. If the URL or the properties failed to resolve, it is
           still zeroed and there is no table to clean up. */
        if (resolved->r.endpoint.headers.p_impl != NULL) {
            tav_hash_table_clean_up(&resolved->r.endpoint.headers);
        }
    } else {
        tav_byte_buf_clean_up(&resolved->r.error);
    }
    tav_mem_release(resolved->allocator, resolved);
}

static struct tav_endpoints_resolved_endpoint *
s_resolved_endpoint_new(struct tav_allocator *allocator, enum tav_endpoints_resolved_endpoint_type type) {
    /* The zeroed memory matters: parts of the union that are not reached before a failure stay
       recognisably empty for the destructor. */
    struct tav_endpoints_resolved_endpoint *resolved = tav_mem_calloc(allocator, 1, sizeof(*resolved));
    resolved->allocator = allocator;
    resolved->type = type;
    tav_ref_count_init(&resolved->ref_count, resolved, s_resolved_endpoint_destroy);
    return resolved;
}

struct tav_endpoints_resolved_endpoint *
tav_endpoints_resolved_endpoint_acquire(struct tav_endpoints_resolved_endpoint *resolved) {
    if (resolved != NULL) {
        tav_ref_count_acquire(&resolved->ref_count);
    }
    return resolved;
}

struct tav_endpoints_resolved_endpoint *
tav_endpoints_resolved_endpoint_release(struct tav_endpoints_resolved_endpoint *resolved) {
    if (resolved != NULL) {
        tav_ref_count_release(&resolved->ref_count);
    }
    return NULL;
}

/* Callers check this first to know which getters apply. Unlike acquire and release, the getters do
   not accept a null record. */
enum tav_endpoints_resolved_endpoint_type
tav_endpoints_resolved_endpoint_get_type(const struct tav_endpoints_resolved_endpoint *resolved) {
    return resolved->type;
}

/* The cursor points into the record's own buffer, so it is valid only while the caller holds a
   reference. For an error record the output is left untouched and the call fails. */
int tav_endpoints_resolved_endpoint_get_url(
    const struct tav_endpoints_resolved_endpoint *resolved, struct tav_byte_cursor *out_url) {
    if (resolved->type != TAV_ENDPOINTS_RESOLVED_ENDPOINT) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    *out_url = tav_byte_cursor_from_buf(&resolved->r.endpoint.url);
    return TAV_OP_SUCCESS;
}

/* Gives the resolved JSON text, or an empty cursor when the rule had no properties, because
   s_build_endpoint then leaves the buffer zeroed. */
int tav_endpoints_resolved_endpoint_get_properties(
    const struct tav_endpoints_resolved_endpoint *resolved, struct tav_byte_cursor *out_properties) {
    if (resolved->type != TAV_ENDPOINTS_RESOLVED_ENDPOINT) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    *out_properties = tav_byte_cursor_from_buf(&resolved->r.endpoint.properties);
    return TAV_OP_SUCCESS;
}

/* Lends the record's own table, which the caller must neither change nor clean up. Each header
   name leads to a list, as one header may carry several values. */
int tav_endpoints_resolved_endpoint_get_headers(
    const struct tav_endpoints_resolved_endpoint *resolved, const struct tav_hash_table **out_headers) {
    if (resolved->type != TAV_ENDPOINTS_RESOLVED_ENDPOINT) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    *out_headers = &resolved->r.endpoint.headers;
    return TAV_OP_SUCCESS;
}

/* The mirror of the three getters above: it succeeds only for a record built from an error rule. */
int tav_endpoints_resolved_endpoint_get_error(
    const struct tav_endpoints_resolved_endpoint *resolved, struct tav_byte_cursor *out_error) {
    if (resolved->type != TAV_ENDPOINTS_RESOLVED_ERROR) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    *out_error = tav_byte_cursor_from_buf(&resolved->r.error);
    return TAV_OP_SUCCESS;
}

/* Templates. ------------------------------------------------------------------------------------ */

/* Appends the value escaped for the inside of a JSON string literal. */
static int s_append_json_escaped(struct tav_byte_buf *buf, struct tav_byte_cursor value) {
    static const char s_hex[] = "0123456789abcdef";
    for (size_t i = 0; i < value.len; ++i) {
        uint8_t c = value.ptr[i];
        char escaped[7];
        size_t escaped_len = 0;
        switch (c) {
            case '"':
                memcpy(escaped, "\\\"", 2);
                escaped_len = 2;
                break;
            case '\\':
                memcpy(escaped, "\\\\", 2);
                escaped_len = 2;
                break;
            case '\n':
                memcpy(escaped, "\\n", 2);
                escaped_len = 2;
                break;
            case '\r':
                memcpy(escaped, "\\r", 2);
                escaped_len = 2;
                break;
            case '\t':
                memcpy(escaped, "\\t", 2);
                escaped_len = 2;
                break;
            default:
                if (c < 0x20) {
                    escaped[0] = '\\';
                    escaped[1] = 'u';
                    escaped[2] = '0';
                    escaped[3] = '0';
                    escaped[4] = s_hex[c >> 4];
                    escaped[5] = s_hex[c & 0xF];
                    escaped_len = 6;
                } else {
                    /* Everything else is copied as it is, including bytes from 0x80 up, so
                       multi-byte UTF-8 sequences pass through unchanged. */
                    escaped[0] = (char)c;
                    escaped_len = 1;
                }
                break;
        }
        /* The scratch array has no terminator, so the length set by the chosen case is what bounds
           the piece. */
        struct tav_byte_cursor piece = tav_byte_cursor_from_array(escaped, escaped_len);
        if (tav_byte_buf_append_dynamic(buf, &piece)) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Tracks JSON string literals across the copied text: a double quote not escaped by an odd run of
 * backslashes opens or closes one. In plain mode the whole template counts as inside a string. */
struct s_quote_tracker {
    /* When false, s_track does nothing, so the count keeps its starting value for the whole
       template. */
    bool is_json;
    /* Only its parity is used: odd means the current position is inside a string literal. */
    size_t quote_count;
    /* Length of the run of backslashes directly before the next byte, and zero after any other
       byte. */
    size_t backslashes;
};

/* Must see the copied template bytes in order. After one backslash a quote is escaped and not
   counted; after two, the backslashes escape each other and the quote does open or close a
   literal. */
static void s_track(struct s_quote_tracker *tracker, uint8_t c) {
    if (!tracker->is_json) {
        return;
    }
    /* Returns before the reset at the end, because a backslash extends the run that the next byte
       has to be judged by. */
    if (c == '\\') {
        ++tracker->backslashes;
        return;
    }
    if (c == '"' && tracker->backslashes % 2 == 0) {
        ++tracker->quote_count;
    }
    tracker->backslashes = 0;
}

static bool s_inside_string(const struct s_quote_tracker *tracker) {
    return tracker->quote_count % 2 == 1;
}

/* Appends text that precedes a "{": inside a string "}}" stands for one "}" and a lone "}" is an
 * error; outside, everything is copied. */
static int
s_append_template_prefix(struct tav_byte_buf *buf, struct tav_byte_cursor prefix, struct s_quote_tracker *tracker) {
    size_t i = 0;
    while (i < prefix.len) {
        uint8_t c = prefix.ptr[i];
        if (c == '}' && s_inside_string(tracker)) {
            if (i + 1 < prefix.len && prefix.ptr[i + 1] == '}') {
                /* Skips both braces while the shared append below writes c once, so "a}}b" comes
                   out as "a}b". */
                i += 2;
            } else {
                LOG_TEMPLATE_ERROR("Unmatched or unescaped closing curly.");
                return TAV_OP_ERR;
            }
        } else {
            /* Reached for ordinary bytes and for a "}" outside a literal, which is JSON structure
               and must survive. Tracking goes on byte by byte because a quote in this same prefix
               can change how a later "}" is read. */
            s_track(tracker, c);
            ++i;
        }
        if (tav_byte_buf_append_byte_dynamic(buf, c)) {
            LOG_TEMPLATE_ERROR("Failed to append to resolved template buffer.");
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* On success the caller owns out_buf. On any failure the buffer is cleaned up and the error is
   TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED, whatever code the callback raised. The callback
   gets the text between the braces and hands back a cursor, with or without ownership, that is
   cleaned up here. */
int tav_byte_buf_init_from_resolved_templated_string(
    struct tav_allocator *allocator,
    struct tav_byte_buf *out_buf,
    struct tav_byte_cursor string,
    tav_endpoints_template_resolve_fn *resolve_callback,
    void *user_data,
    bool is_json) {
    /* The template's length is only a first estimate. Resolved values may be longer than their
       placeholders, so every append uses a growing form. */
    if (tav_byte_buf_init(out_buf, allocator, string.len)) {
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    /* Plain mode starts at 1, which is odd and never changes, so braces are special everywhere.
       JSON mode starts at 0, outside any literal. In {"a":"{x}"} the first brace is met at count 0
       and copied; the second is met after three quotes, so it opens a placeholder. */
    struct s_quote_tracker tracker = {.is_json = is_json, .quote_count = is_json ? 0 : 1, .backslashes = 0};
    struct tav_byte_cursor rest = string;

    /* Each pass either finishes the text or consumes at least one brace, so the loop ends. */
    while (rest.len > 0) {
        const uint8_t *open = memchr(rest.ptr, '{', rest.len);
        if (open == NULL) {
            if (tav_byte_buf_append_dynamic(out_buf, &rest)) {
                LOG_TEMPLATE_ERROR("Failed to append to buffer while evaluating templated sting.");
                goto on_error;
            }
            break;
        }
        struct tav_byte_cursor prefix = tav_byte_cursor_advance(&rest, (size_t)(open - rest.ptr));
        if (s_append_template_prefix(out_buf, prefix, &tracker)) {
            goto on_error;
        }
        /* Must be asked after the prefix has been tracked, since the prefix may contain the quote
           that opens or closes the literal around this brace. */
        bool inside_string = s_inside_string(&tracker);
        /* A brace ends any run of backslashes. */
        tracker.backslashes = 0;
        /* rest now starts at the "{". */
        if (!inside_string) {
            /* Outside a literal the brace opens a JSON object. Just this one byte is consumed, so
               the keys and values that follow are still scanned for placeholders. */
            tav_byte_cursor_advance(&rest, 1);
            if (tav_byte_buf_append_byte_dynamic(out_buf, '{')) {
                LOG_TEMPLATE_ERROR("Failed to append to resolved template buffer.");
                goto on_error;
            }
            continue;
        }
        /* A doubled brace inside a string stands for a literal one: "a{{b" gives "a{b". This has
           to be tested before the search for a closing brace, or the second "{" would become part
           of a placeholder name. */
        if (rest.len > 1 && rest.ptr[1] == '{') {
            tav_byte_cursor_advance(&rest, 2);
            if (tav_byte_buf_append_byte_dynamic(out_buf, '{')) {
                LOG_TEMPLATE_ERROR("Failed to append to resolved template buffer.");
                goto on_error;
            }
            continue;
        }
        /* The first "}" ends the placeholder, so placeholders cannot nest or contain a closing
           brace. */
        const uint8_t *close = memchr(rest.ptr, '}', rest.len);
        if (close == NULL) {
            LOG_TEMPLATE_ERROR("Unmatched closing curly.");
            goto on_error;
        }
        /* For "{ab}" the closing brace is at offset 3, so the placeholder has length 2 and the
           cursor then moves on by 4. An empty "{}" gives length 0, which s_resolve_template
           rejects. */
        struct tav_byte_cursor placeholder = tav_byte_cursor_from_array(rest.ptr + 1, (size_t)(close - rest.ptr) - 1);
        tav_byte_cursor_advance(&rest, (size_t)(close - rest.ptr) + 1);

        struct tav_owning_cursor resolved;
        /* Cleared first so that the clean-up below works on a defined value even if a callback
           succeeds without setting it. */
        memset(&resolved, 0, sizeof(resolved));
        if (resolve_callback(placeholder, user_data, &resolved)) {
            LOG_TEMPLATE_ERROR("Failed to resolve template.");
            goto on_error;
        }
        /* In JSON mode a placeholder is met only inside a string literal, so the value is escaped
           to keep it there: u"v is written as u\"v. That is also why the inserted text need not be
           shown to the quote tracker. */
        int append_result = is_json ? s_append_json_escaped(out_buf, resolved.cur)
                                    : tav_byte_buf_append_dynamic(out_buf, &resolved.cur);
        /* Runs whether or not the append worked, so the failure path below has nothing left to
           free but the buffer. */
        tav_owning_cursor_clean_up(&resolved);
        if (append_result) {
            LOG_TEMPLATE_ERROR("Failed to append resolved value.");
            goto on_error;
        }
    }
    return TAV_OP_SUCCESS;

/* Text already written is discarded with the buffer; callers never get a partial result. */
on_error:
    tav_byte_buf_clean_up(out_buf);
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
}

/* Placeholder values: "{name}" or "{name#path}" looked up in the scope. */
static int
s_resolve_template(struct tav_byte_cursor template_value, void *user_data, struct tav_owning_cursor *out_resolved) {
    /* Both callers of the template function in this code pass the resolution scope as user data. */
    struct tav_endpoints_resolution_scope *scope = user_data;
    struct tav_allocator *allocator = scope->allocator;
    /* The split keeps its position in this cursor, so it must start zeroed and must not be altered
       between the two calls. "p#name" gives "p" and then "name"; in "a#b#c" the third piece is not
       used. */
    struct tav_byte_cursor piece = {0};
    tav_byte_cursor_next_split(&template_value, '#', &piece);
    struct tav_byte_cursor name = piece;
    bool has_path = tav_byte_cursor_next_split(&template_value, '#', &piece);
    struct tav_byte_cursor path = piece;
    struct tav_endpoints_value walked;
    /* Several failures jump to on_error before anything has been walked, and the clean-up there
       needs an empty value to work on. */
    memset(&walked, 0, sizeof(walked));

    if (name.len == 0) {
        LOG_RESOLVE_ERROR("Invalid value in template string.");
        goto on_error;
    }
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&scope->values, &name, &element) || element == NULL) {
        LOG_RESOLVE_ERROR("Templated value does not exist: %.*s", (int)name.len, (const char *)name.ptr);
        goto on_error;
    }
    const struct tav_endpoints_scope_value *scope_value = element->value;
    if (!has_path) {
        /* Without a path the scope's own text is lent out, not copied. That is enough because the
           scan appends it to the output before anything else can change the scope. */
        if (scope_value->value.type != TAV_ENDPOINTS_VALUE_STRING) {
            LOG_RESOLVE_ERROR("Unexpected type: must be string if pathing is not provided");
            goto on_error;
        }
        *out_resolved = tav_endpoints_non_owning_cursor_create(scope_value->value.v.owning_cursor_string.cur);
        return TAV_OP_SUCCESS;
    }
    /* Only objects and arrays have something to walk into. A path on a string or boolean is an
       error, even if the value itself would have been usable without one. */
    if (scope_value->value.type == TAV_ENDPOINTS_VALUE_OBJECT) {
        if (tav_endpoints_path_through_object(allocator, &scope_value->value, path, &walked)) {
            LOG_RESOLVE_ERROR("Failed to path through object.");
            goto on_error;
        }
    } else if (scope_value->value.type == TAV_ENDPOINTS_VALUE_ARRAY) {
        if (tav_endpoints_path_through_array(allocator, scope, &scope_value->value, path, &walked)) {
            LOG_RESOLVE_ERROR("Failed to path through array.");
            goto on_error;
        }
    } else {
        LOG_RESOLVE_ERROR("Invalid value type for pathing through.");
        goto on_error;
    }
    if (walked.type != TAV_ENDPOINTS_VALUE_STRING) {
        LOG_RESOLVE_ERROR("Templated string didn't resolve to string");
        goto on_error;
    }
    /* If the walk produced its own string, ownership moves to the caller. If it produced only a
       view, the text is copied, so the result does not depend on the storage behind the view. */
    if (walked.v.owning_cursor_string.string != NULL) {
        *out_resolved = walked.v.owning_cursor_string;
    } else {
        *out_resolved = tav_endpoints_owning_cursor_from_cursor(allocator, walked.v.owning_cursor_string.cur);
    }
    memset(&walked, 0, sizeof(walked));
    return TAV_OP_SUCCESS;

on_error:
    tav_endpoints_value_clean_up(&walked);
    LOG_RESOLVE_ERROR("Failed to resolve template value.");
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
}

/* Expressions. ---------------------------------------------------------------------------------- */

int tav_endpoints_eval_expr(
    struct tav_allocator *allocator,
    const struct tav_endpoints_expr *expr,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    /* Done before any evaluation so that on_error can clean up the output at any point, and so
       that a reference to an unknown name can return the NONE value as it stands. */
    memset(out_value, 0, sizeof(*out_value));
    out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    switch (expr->type) {
        case TAV_ENDPOINTS_EXPR_STRING: {
            struct tav_byte_buf buf;
            /* The last argument selects plain mode: URLs, header values and string arguments are
               not JSON, so values go in unescaped. */
            if (tav_byte_buf_init_from_resolved_templated_string(
                    allocator, &buf, expr->e.string, s_resolve_template, scope, false)) {
                LOG_RESOLVE_ERROR("Failed to resolve templated string.");
                goto on_error;
            }
            out_value->type = TAV_ENDPOINTS_VALUE_STRING;
            /* The text is turned into an owned string, and the buffer is no longer needed once
               that exists. */
            out_value->v.owning_cursor_string =
                tav_endpoints_owning_cursor_from_string(tav_string_new_from_buf(allocator, &buf));
            tav_byte_buf_clean_up(&buf);
            return TAV_OP_SUCCESS;
        }
        case TAV_ENDPOINTS_EXPR_NUMBER:
            out_value->type = TAV_ENDPOINTS_VALUE_NUMBER;
            out_value->v.number = expr->e.number;
            return TAV_OP_SUCCESS;
        case TAV_ENDPOINTS_EXPR_BOOLEAN:
            out_value->type = TAV_ENDPOINTS_VALUE_BOOLEAN;
            out_value->v.boolean = expr->e.boolean;
            return TAV_OP_SUCCESS;
        /* Shares the expression's list instead of copying its elements. They stay in the rule set,
           which the engine keeps referenced. */
        case TAV_ENDPOINTS_EXPR_ARRAY:
            out_value->type = TAV_ENDPOINTS_VALUE_ARRAY;
            out_value->v.array = expr->e.array;
            return TAV_OP_SUCCESS;
        /* An unknown name is not an error here. The result is NONE, which makes a condition false,
           while places that need a string, such as a URL or header, reject it. */
        case TAV_ENDPOINTS_EXPR_REFERENCE: {
            struct tav_hash_element *element = NULL;
            if (tav_hash_table_find(&scope->values, &expr->e.reference, &element)) {
                LOG_RESOLVE_ERROR("Failed to deref.");
                goto on_error;
            }
            if (element != NULL) {
                const struct tav_endpoints_scope_value *scope_value = element->value;
                *out_value = scope_value->value;
                /* A view: the scope keeps ownership of the text. */
                if (out_value->type == TAV_ENDPOINTS_VALUE_STRING) {
                    /* Clearing the owner marks the copy as a view, so cleaning up the result does
                       not free text that the scope still holds. s_eval_conditions tests this same
                       field to decide whether it must copy. */
                    out_value->v.owning_cursor_string.string = NULL;
                } else if (out_value->type == TAV_ENDPOINTS_VALUE_OBJECT) {
                    out_value->v.owning_cursor_object.string = NULL;
                }
            }
            return TAV_OP_SUCCESS;
        }
        case TAV_ENDPOINTS_EXPR_FUNCTION:
            if (tav_endpoints_dispatch_standard_lib_fn_resolve(
                    expr->e.function.fn, allocator, &expr->e.function.argv, scope, out_value)) {
                goto on_error;
            }
            return TAV_OP_SUCCESS;
    }

/* An expression type that matches none of the cases also ends up here, since the switch has no
   default. */
on_error:
    tav_endpoints_value_clean_up(out_value);
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
}

/* Decides whether a condition holds. Presence is what counts for strings, objects and arrays, so
   an empty string is true. A boolean false, the number 0 and NONE are false. */
static bool s_is_value_truthy(const struct tav_endpoints_value *value) {
    switch (value->type) {
        case TAV_ENDPOINTS_VALUE_BOOLEAN:
            return value->v.boolean;
        case TAV_ENDPOINTS_VALUE_STRING:
        case TAV_ENDPOINTS_VALUE_OBJECT:
        case TAV_ENDPOINTS_VALUE_ARRAY:
            return true;
        case TAV_ENDPOINTS_VALUE_NUMBER:
            return value->v.number != 0.0;
        default:
            return false;
    }
}

/* Resolution. ----------------------------------------------------------------------------------- */

static void s_scope_clean_up(struct tav_endpoints_resolution_scope *scope) {
    if (scope->values.p_impl != NULL) {
        tav_hash_table_clean_up(&scope->values);
    }
    if (scope->added_keys.alloc != NULL) {
        tav_array_list_clean_up(&scope->added_keys);
    }
    memset(scope, 0, sizeof(*scope));
}

/* Carries the allocator and the destination through the single user pointer of the table's
   foreach. */
struct s_copy_context {
    struct tav_allocator *allocator;
    struct tav_hash_table *target;
};

/* Called once for each context entry. Copying the text means that the scope can drop and add names
   freely while the caller's context stays as it was and can be used for further resolutions. */
static int s_copy_context_value(void *context, struct tav_hash_element *element) {
    struct s_copy_context *copy = context;
    const struct tav_endpoints_scope_value *source = element->value;
    struct tav_endpoints_scope_value *value = tav_endpoints_scope_value_new(copy->allocator, source->name.cur);
    switch (source->value.type) {
        case TAV_ENDPOINTS_VALUE_STRING:
            value->value.type = TAV_ENDPOINTS_VALUE_STRING;
            value->value.v.owning_cursor_string =
                tav_endpoints_owning_cursor_from_cursor(copy->allocator, source->value.v.owning_cursor_string.cur);
            break;
        case TAV_ENDPOINTS_VALUE_BOOLEAN:
            value->value.type = TAV_ENDPOINTS_VALUE_BOOLEAN;
            value->value.v.boolean = source->value.v.boolean;
            break;
        /* The functions that fill a context store just strings and booleans, so any other type is
           treated as an invalid state, and the error result stops the iteration. */
        default:
            LOG_RESOLVE_ERROR("Unexpected value type.");
            tav_raise_error(TAV_ERROR_INVALID_STATE);
            LOG_RESOLVE_ERROR("Failed to deep copy value.");
            tav_endpoints_scope_value_destroy(value);
            return TAV_HASH_ITER_ERROR;
    }
    if (tav_hash_table_put(copy->target, &value->name.cur, value, NULL)) {
        LOG_RESOLVE_ERROR("Failed to add deep copy to scope.");
        tav_endpoints_scope_value_destroy(value);
        return TAV_HASH_ITER_ERROR;
    }
    return TAV_HASH_ITER_CONTINUE;
}

/* Builds the starting names: first all the context's values, then defaults for required parameters
   that the context did not supply. On failure the scope is already cleaned up and the error is
   TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED. */
static int s_init_top_level_scope(
    struct tav_allocator *allocator,
    const struct tav_endpoints_request_context *context,
    const struct tav_endpoints_ruleset *ruleset,
    const struct tav_partitions_config *partitions,
    struct tav_endpoints_resolution_scope *scope) {
    /* Comes first so that on_error can tell which members were set up, and so that rule_idx starts
       at 0. */
    memset(scope, 0, sizeof(*scope));
    scope->allocator = allocator;
    scope->rules = &ruleset->rules;
    scope->partitions = partitions;

    if (s_init_value_table(&scope->values, allocator, 10)) {
        LOG_RESOLVE_ERROR("Failed to init request context values.");
        goto on_error;
    }
    struct s_copy_context copy = {.allocator = allocator, .target = &scope->values};
    /* The cast removes const only to fit the signature of foreach. The callback asks to continue
       or reports an error, and never asks for an entry to be deleted. */
    if (tav_hash_table_foreach((struct tav_hash_table *)&context->values, s_copy_context_value, &copy)) {
        goto on_error;
    }
    if (tav_array_list_init_dynamic(&scope->added_keys, allocator, 10, sizeof(struct tav_byte_cursor))) {
        LOG_RESOLVE_ERROR("Failed to init added keys.");
        goto on_error;
    }

    for (struct tav_hash_iter iter = tav_hash_iter_begin(&ruleset->parameters); !tav_hash_iter_done(&iter);
         tav_hash_iter_next(&iter)) {
        const struct tav_endpoints_parameter *parameter = iter.element.value;
        /* A parameter that is not required and has no value in the context stays out of the scope,
           and references to it evaluate to NONE. */
        if (!parameter->is_required) {
            continue;
        }
        struct tav_hash_element *existing = NULL;
        if (tav_hash_table_find(&scope->values, &parameter->name, &existing)) {
            goto on_error;
        }
        /* The caller's value wins over the default, which is why the context has to be copied
           before this loop runs. */
        if (existing != NULL) {
            continue;
        }
        if (!parameter->has_default_value) {
            LOG_RESOLVE_ERROR("No value or default for required parameter.");
            goto on_error;
        }
        struct tav_endpoints_scope_value *value = tav_endpoints_scope_value_new(allocator, parameter->name);
        switch (parameter->type) {
            case TAV_ENDPOINTS_PARAMETER_STRING:
                value->value.type = TAV_ENDPOINTS_VALUE_STRING;
                /* The default text is lent by the rule set, not copied. The engine's reference
                   keeps the rule set alive for longer than the scope. */
                value->value.v.owning_cursor_string =
                    tav_endpoints_non_owning_cursor_create(parameter->default_value.string);
                break;
            case TAV_ENDPOINTS_PARAMETER_BOOLEAN:
                value->value.type = TAV_ENDPOINTS_VALUE_BOOLEAN;
                value->value.v.boolean = parameter->default_value.boolean;
                break;
            default:
                LOG_RESOLVE_ERROR("Unexpected parameter type.");
                tav_endpoints_scope_value_destroy(value);
                goto on_error;
        }
        if (tav_hash_table_put(&scope->values, &value->name.cur, value, NULL)) {
            LOG_RESOLVE_ERROR("Failed to add value to top level scope.");
            tav_endpoints_scope_value_destroy(value);
            goto on_error;
        }
    }
    return TAV_OP_SUCCESS;

on_error:
    s_scope_clean_up(scope);
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED);
}

/* Removes the names the current rule's conditions assigned. */
static void s_drop_added_keys(struct tav_endpoints_resolution_scope *scope) {
    for (size_t i = 0; i < tav_array_list_length(&scope->added_keys); ++i) {
        struct tav_byte_cursor *key = NULL;
        tav_array_list_get_at_ptr(&scope->added_keys, (void **)&key, i);
        /* The key comes from the rule's own text and not from the stored value, so it stays valid
           while the table destroys that value. With no place given to receive the removed element,
           its disposal is left to the table. */
        tav_hash_table_remove(&scope->values, key, NULL, NULL);
    }
    /* Emptied so that the next rule starts its own record; otherwise its clean-up would go through
       these names again. */
    tav_array_list_clear(&scope->added_keys);
}

/* 0 with *out_is_truthy, or -1 (RESOLVE_FAILED). */
static int s_eval_conditions(
    struct tav_allocator *allocator,
    const struct tav_array_list *conditions,
    struct tav_endpoints_resolution_scope *scope,
    bool *out_is_truthy) {
    *out_is_truthy = true;
    /* The conditions are joined by "and" and evaluated in order, stopping at the first false one.
       Order matters because a later condition may refer to a name that an earlier one assigned. A
       rule with no conditions is true. */
    for (size_t i = 0; i < tav_array_list_length(conditions); ++i) {
        struct tav_endpoints_condition *condition = NULL;
        tav_array_list_get_at_ptr(conditions, (void **)&condition, i);
        struct tav_endpoints_value value;
        if (tav_endpoints_eval_expr(allocator, &condition->expr, scope, &value)) {
            LOG_RESOLVE_ERROR("Failed to resolve expr.");
            LOG_RESOLVE_ERROR("Failed to resolve condition.");
            LOG_RESOLVE_ERROR("Failed to resolve conditions.");
            return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
        }
        bool truthy = s_is_value_truthy(&value);
        /* A false result is never assigned, so a name that is present in the scope through an
           assignment always stands for a value that passed the truth test. */
        if (truthy && condition->assign.len > 0) {
            struct tav_hash_element *existing = NULL;
            tav_hash_table_find(&scope->values, &condition->assign, &existing);
            /* The check covers parameters, names from enclosing tree rules and names from earlier
               conditions of this rule, since they all share one table. Without it a put could
               replace a value that still has to be used. */
            if (existing != NULL) {
                tav_endpoints_value_clean_up(&value);
                LOG_RESOLVE_ERROR("Assigned variable shadows existing one.");
                LOG_RESOLVE_ERROR("Failed to resolve conditions.");
                return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
            }
            struct tav_endpoints_scope_value *scope_value = tav_endpoints_scope_value_new(allocator, condition->assign);
            /* A view of a scope value must not outlive the value it points into: take a copy. */
            if (value.type == TAV_ENDPOINTS_VALUE_STRING && value.v.owning_cursor_string.string == NULL) {
                value.v.owning_cursor_string =
                    tav_endpoints_owning_cursor_from_cursor(allocator, value.v.owning_cursor_string.cur);
            } else if (value.type == TAV_ENDPOINTS_VALUE_OBJECT && value.v.owning_cursor_object.string == NULL) {
                value.v.owning_cursor_object =
                    tav_endpoints_owning_cursor_from_cursor(allocator, value.v.owning_cursor_object.cur);
            }
            /* Ownership passes to the scope value with this plain copy, so from here on failures
               destroy scope_value and must not clean up value as well. */
            scope_value->value = value;
            /* The name is recorded before it is put in the table, so a name that is in the table
               through an assignment is also on the list that s_drop_added_keys works from. */
            if (tav_array_list_push_back(&scope->added_keys, &condition->assign)) {
                LOG_RESOLVE_ERROR("Failed to update key at given scope.");
                tav_endpoints_scope_value_destroy(scope_value);
                return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
            }
            if (tav_hash_table_put(&scope->values, &scope_value->name.cur, scope_value, NULL)) {
                LOG_RESOLVE_ERROR("Failed to set assigned variable.");
                tav_endpoints_scope_value_destroy(scope_value);
                return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
            }
        } else {
            /* A value that was not stored still belongs to this function, whether it was true
               without a name to assign or false. */
            tav_endpoints_value_clean_up(&value);
        }
        /* Names assigned by earlier conditions are still in the scope at this point; the caller
           removes them when it moves on to the next rule. */
        if (!truthy) {
            *out_is_truthy = false;
            return TAV_OP_SUCCESS;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Evaluates an expression that must give a string into a buffer. */
static int s_eval_to_string_buf(
    struct tav_allocator *allocator,
    const struct tav_endpoints_expr *expr,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_byte_buf *out_buf) {
    struct tav_endpoints_value value;
    if (tav_endpoints_eval_expr(allocator, expr, scope, &value)) {
        return TAV_OP_ERR;
    }
    /* Numbers, booleans and the NONE of an unknown reference are not converted to text; they count
       as failures. */
    if (value.type != TAV_ENDPOINTS_VALUE_STRING) {
        tav_endpoints_value_clean_up(&value);
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    /* The text is copied because the value may be a view into the scope or own a string that is
       freed on the next line. */
    int result = tav_byte_buf_init_copy_from_cursor(out_buf, allocator, value.v.owning_cursor_string.cur);
    tav_endpoints_value_clean_up(&value);
    return result;
}

/* Each header has a list of expressions and each must give a string; a single failure fails them
   all. Headers already added stay in out_headers after a failure, and the caller frees them by
   releasing the record that contains the table. */
static int s_resolve_headers(
    struct tav_allocator *allocator,
    const struct tav_endpoints_rule_data_endpoint *data,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_hash_table *out_headers) {
    /* With these two destructors the table owns both its keys and its lists, so destroying the
       record needs only one clean-up call. */
    if (tav_hash_table_init(
            out_headers,
            allocator,
            tav_hash_table_get_entry_count(&data->headers),
            tav_hash_string,
            tav_hash_callback_string_eq,
            tav_hash_callback_string_destroy,
            s_header_values_destroy)) {
        LOG_RESOLVE_ERROR("Failed to init table for resolved headers");
        return TAV_OP_ERR;
    }
    for (struct tav_hash_iter iter = tav_hash_iter_begin(&data->headers); !tav_hash_iter_done(&iter);
         tav_hash_iter_next(&iter)) {
        const struct tav_string *name = iter.element.key;
        const struct tav_array_list *exprs = iter.element.value;
        struct tav_array_list *values = tav_mem_calloc(allocator, 1, sizeof(*values));
        if (tav_array_list_init_dynamic(values, allocator, tav_array_list_length(exprs), sizeof(struct tav_string *))) {
            tav_mem_release(allocator, values);
            return TAV_OP_ERR;
        }
        for (size_t i = 0; i < tav_array_list_length(exprs); ++i) {
            struct tav_endpoints_expr *expr = NULL;
            tav_array_list_get_at_ptr(exprs, (void **)&expr, i);
            struct tav_endpoints_value value;
            if (tav_endpoints_eval_expr(allocator, expr, scope, &value) || value.type != TAV_ENDPOINTS_VALUE_STRING) {
                tav_endpoints_value_clean_up(&value);
                LOG_RESOLVE_ERROR("Failed to resolve header expr.");
                /* This list is not in the table yet, so it has to be destroyed here together with
                   the strings collected so far. */
                s_header_values_destroy(values);
                return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
            }
            struct tav_string *text = tav_string_new_from_cursor(allocator, &value.v.owning_cursor_string.cur);
            tav_endpoints_value_clean_up(&value);
            if (tav_array_list_push_back(values, &text)) {
                tav_string_destroy(text);
                s_header_values_destroy(values);
                return TAV_OP_ERR;
            }
        }
        /* The name is copied so that the resolved record does not depend on the rule set staying
           alive. */
        struct tav_string *key = tav_string_new_from_string(allocator, name);
        if (tav_hash_table_put(out_headers, key, values, NULL)) {
            LOG_RESOLVE_ERROR("Failed to add resolved header to result.");
            tav_string_destroy(key);
            s_header_values_destroy(values);
            return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
        }
    }
    return TAV_OP_SUCCESS;
}

static int s_build_endpoint(
    struct tav_allocator *allocator,
    const struct tav_endpoints_rule_data_endpoint *data,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_resolved_endpoint **out_resolved) {
    struct tav_endpoints_resolved_endpoint *resolved =
        s_resolved_endpoint_new(allocator, TAV_ENDPOINTS_RESOLVED_ENDPOINT);
    /* The parts are built straight into the record, so a failure at any step needs just the one
       release in on_error. The steps run in the order URL, properties, headers, and the destructor
       depends on the headers coming last. */
    if (s_eval_to_string_buf(allocator, &data->url, scope, &resolved->r.endpoint.url)) {
        LOG_RESOLVE_ERROR("Failed to resolve templated url.");
        goto on_error;
    }
    if (data->properties.len > 0) {
        /* JSON mode is on, so structural braces are kept, placeholders are replaced only inside
           string literals, and their values are escaped. */
        if (tav_byte_buf_init_from_resolved_templated_string(
                allocator,
                &resolved->r.endpoint.properties,
                tav_byte_cursor_from_buf(&data->properties),
                s_resolve_template,
                scope,
                true)) {
            LOG_RESOLVE_ERROR("Failed to resolve templated properties.");
            goto on_error;
        }
    }
    if (s_resolve_headers(allocator, data, scope, &resolved->r.endpoint.headers)) {
        LOG_RESOLVE_ERROR("Failed to resolve templated headers.");
        goto on_error;
    }
    *out_resolved = resolved;
    return TAV_OP_SUCCESS;

on_error:
    tav_endpoints_resolved_endpoint_release(resolved);
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
}

/* An error rule that matches is a successful resolution: the call returns 0 with a record of the
   error type. Callers therefore have to look at the type as well as the return code. */
static int s_build_error(
    struct tav_allocator *allocator,
    const struct tav_endpoints_rule_data_error *data,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_resolved_endpoint **out_resolved) {
    struct tav_endpoints_resolved_endpoint *resolved = s_resolved_endpoint_new(allocator, TAV_ENDPOINTS_RESOLVED_ERROR);
    if (s_eval_to_string_buf(allocator, &data->error_expr, scope, &resolved->r.error)) {
        tav_endpoints_resolved_endpoint_release(resolved);
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    *out_resolved = resolved;
    return TAV_OP_SUCCESS;
}

/* Walks the rules from the top until an endpoint or error rule matches. On success the caller owns
   one reference to the record. On failure out_resolved is not written, so it must not be read. */
int tav_endpoints_rule_engine_resolve(
    struct tav_endpoints_rule_engine *engine,
    const struct tav_endpoints_request_context *context,
    struct tav_endpoints_resolved_endpoint **out_resolved) {
    if (engine == NULL || context == NULL || out_resolved == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* Covers the top-level list only. A tree rule with an empty list of its own ends the loop
       below and is reported as exhausted. */
    if (tav_array_list_length(&engine->ruleset->rules) == 0) {
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_EMPTY_RULESET);
    }
    struct tav_allocator *allocator = engine->allocator;
    /* The working state of one resolution lives in this local scope and not in the engine, so
       nothing carries over from one call to the next. */
    struct tav_endpoints_resolution_scope scope;
    int result = TAV_OP_ERR;
    if (s_init_top_level_scope(allocator, context, engine->ruleset, engine->partitions_config, &scope)) {
        goto on_done;
    }

    /* With a false first rule and a second rule that is a tree, the index goes 0, 1, then back to
       0 in the tree's list. If the tree's first rule is false and its second is an endpoint, the
       index reaches 1 and that endpoint is built. */
    while (scope.rule_idx < tav_array_list_length(scope.rules)) {
        struct tav_endpoints_rule *rule = NULL;
        tav_array_list_get_at_ptr(scope.rules, (void **)&rule, scope.rule_idx);
        bool is_truthy = false;
        if (s_eval_conditions(allocator, &rule->conditions, &scope, &is_truthy)) {
            goto on_done;
        }
        if (!is_truthy) {
            /* Drops what this rule's earlier conditions assigned before a later one failed. The
               next rule may assign the same names, and without this step they would be rejected as
               shadowing. */
            s_drop_added_keys(&scope);
            ++scope.rule_idx;
            continue;
        }
        switch (rule->type) {
            case TAV_ENDPOINTS_RULE_TREE:
                /* Clears the record but leaves the names in the scope: the nested rules may refer
                   to them, and a nested rule that turns out false must not remove what its parent
                   assigned. */
                tav_array_list_clear(&scope.added_keys);
                /* The nested list replaces the current one and the position in the parent is not
                   kept. Once a tree's conditions hold, the rules after it are never tried, even if
                   nothing inside the tree matches. */
                scope.rules = &rule->rule_data.tree.rules;
                scope.rule_idx = 0;
                continue;
            case TAV_ENDPOINTS_RULE_ENDPOINT:
                result = s_build_endpoint(allocator, &rule->rule_data.endpoint, &scope, out_resolved);
                goto on_done;
            case TAV_ENDPOINTS_RULE_ERROR:
                result = s_build_error(allocator, &rule->rule_data.error, &scope, out_resolved);
                goto on_done;
            default:
                LOG_RESOLVE_ERROR("Unexpected rule type.");
                tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
                goto on_done;
        }
    }
    /* Reached when the current list, at the top or inside a tree, runs out without an endpoint or
       error rule having matched. */
    LOG_RESOLVE_ERROR("All rules have been exhausted.");
    tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RULESET_EXHAUSTED);

on_done:
    TAV_LOGF_DEBUG(TAV_LS_SDKUTILS_ENDPOINTS_RESOLVE, "Resolved endpoint with status %d", result);
    /* Comes after the record is built, because the expressions read the scope. The record holds
       its own copies and is not affected. */
    s_scope_clean_up(&scope);
    return result;
}
