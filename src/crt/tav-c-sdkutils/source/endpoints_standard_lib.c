/* The twelve functions that rule-set conditions may call. */
#include <tav/common/json.h>
#include <tav/common/uri.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>
#include <tav/sdkutils/resource_name.h>

#include <string.h>

#define LOG_RESOLVE_ERROR(...) TAV_LOGF_ERROR(TAV_LS_SDKUTILS_ENDPOINTS_RESOLVE, __VA_ARGS__)

/* The index of a name is its function type: tav_endpoints_fn_type_from_name casts the index to the
   enum, and the same value later selects the entry in s_fns. Both tables and the enum must
   therefore keep one order. Swapping "isSet" and "not" here alone would make a rule that says
   "not" run s_fn_is_set. */
static const char *s_fn_names[TAV_ENDPOINTS_FN_LAST] = {
    "isSet",
    "not",
    "getAttr",
    "substring",
    "stringEquals",
    "booleanEquals",
    "uriEncode",
    "parseURL",
    "isValidHostLabel",
    "tav.partition",
    "tav.parseLocus",
    "tav.isVirtualHostableCaskBucket",
};

/* Filled by tav_endpoints_rule_engine_init and only read afterwards. Until then each slot is 0, so
   a name whose hash is not 0 is reported as unknown. Nothing locks the table, so the fill has to
   be finished before other threads look up names. */
static uint64_t s_fn_name_hashes[TAV_ENDPOINTS_FN_LAST];

/* Has to run before the first lookup and must use the same hash function as
   tav_endpoints_fn_type_from_name. A second run writes the same values again. */
void tav_endpoints_rule_engine_init(void) {
    for (size_t i = 0; i < TAV_ENDPOINTS_FN_LAST; ++i) {
        struct tav_byte_cursor name = tav_byte_cursor_from_c_str(s_fn_names[i]);
        s_fn_name_hashes[i] = tav_hash_byte_cursor_ptr(&name);
    }
}

/* Scans the table in order and compares hashes first, so the text comparison runs only for a slot
   whose hash matches. */
int tav_endpoints_fn_type_from_name(struct tav_byte_cursor name, enum tav_endpoints_fn_type *out_fn) {
    uint64_t hash = tav_hash_byte_cursor_ptr(&name);
    for (size_t i = 0; i < TAV_ENDPOINTS_FN_LAST; ++i) {
        /* The hashes are computed at library start-up; equal hashes are confirmed by the name, so
         * that a colliding name never selects another function. */
        if (s_fn_name_hashes[i] == hash && tav_byte_cursor_eq_c_str(&name, s_fn_names[i])) {
            *out_fn = (enum tav_endpoints_fn_type)i;
            return TAV_OP_SUCCESS;
        }
    }
    /* An unknown name raises no error code, and *out_fn is left untouched, so the caller must
       check the result before reading it. */
    return TAV_OP_ERR;
}

/* Evaluates the argument at idx and checks its kind. On success the caller owns out_value and has
   to clean it up. An argument that evaluates to none passes when ANY is expected, but fails where
   a string, number or boolean is required. */
int tav_endpoints_argv_expect(
    struct tav_allocator *allocator,
    struct tav_endpoints_resolution_scope *scope,
    const struct tav_array_list *argv,
    size_t idx,
    enum tav_endpoints_value_type expected_type,
    struct tav_endpoints_value *out_value) {
    /* Put into the none state first, so that out_value is defined even when idx is out of range
       and nothing gets evaluated. */
    memset(out_value, 0, sizeof(*out_value));
    out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    struct tav_endpoints_expr *expr = NULL;
    if (tav_array_list_get_at_ptr(argv, (void **)&expr, idx)) {
        LOG_RESOLVE_ERROR("Failed to parse argv");
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    if (tav_endpoints_eval_expr(allocator, expr, scope, out_value)) {
        LOG_RESOLVE_ERROR("Failed to resolve argv.");
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    if (expected_type != TAV_ENDPOINTS_VALUE_ANY && out_value->type != expected_type) {
        LOG_RESOLVE_ERROR(
            "Unexpected arg type actual: %u expected %u.", (unsigned)out_value->type, (unsigned)expected_type);
        /* The evaluation succeeded, so the value may own memory. It is released here because
           s_expect_args cleans up only the arguments before the failing one. */
        tav_endpoints_value_clean_up(out_value);
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    return TAV_OP_SUCCESS;
}

/* Evaluates argument i into args[i] with the expected kinds; on failure cleans up what it made. */
static int s_expect_args(
    struct tav_allocator *allocator,
    struct tav_endpoints_resolution_scope *scope,
    const struct tav_array_list *argv,
    const enum tav_endpoints_value_type *kinds,
    size_t count,
    struct tav_endpoints_value *args) {
    /* All slots are set to none before the count is checked, so args holds defined values on every
       return path. */
    for (size_t i = 0; i < count; ++i) {
        memset(&args[i], 0, sizeof(args[i]));
        args[i].type = TAV_ENDPOINTS_VALUE_NONE;
    }
    /* The count must match exactly; surplus arguments fail just like missing ones. No error is
       raised here, so the callers raise one themselves. */
    if (tav_array_list_length(argv) != count) {
        return TAV_OP_ERR;
    }
    for (size_t i = 0; i < count; ++i) {
        if (tav_endpoints_argv_expect(allocator, scope, argv, i, kinds[i], &args[i])) {
            /* Releases only the slots before i. If substring gets a string as its third argument,
               i is 2: slots 0 and 1 are released here, and slot 2 was already released by
               tav_endpoints_argv_expect. A caller that sees the failure returns without calling
               s_clean_args. */
            for (size_t j = 0; j < i; ++j) {
                tav_endpoints_value_clean_up(&args[j]);
            }
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* To be called once on each path after s_expect_args has succeeded. Cursors taken from the
   arguments, such as path or text, must not be used after it. */
static void s_clean_args(struct tav_endpoints_value *args, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        tav_endpoints_value_clean_up(&args[i]);
    }
}

/* Gives back the result of tav_raise_error, so a caller can return it directly or keep it in
   result and carry on to its clean-up. The raised code replaces whatever code the failing call had
   set. */
static int s_fail(const char *message) {
    LOG_RESOLVE_ERROR("%s", message);
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
}

/* Overwrites without releasing, which relies on the dispatcher having reset out_value before the
   function runs. */
static void s_set_boolean(struct tav_endpoints_value *out_value, bool value) {
    out_value->type = TAV_ENDPOINTS_VALUE_BOOLEAN;
    out_value->v.boolean = value;
}

/* ANY is what lets a none value through the kind check, so that it can be turned into false here.
   An argument whose evaluation fails is still an error, not false. */
static int s_fn_is_set(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_ANY};
    struct tav_endpoints_value args[1];
    if (s_expect_args(allocator, scope, argv, kinds, 1, args)) {
        return s_fail("Failed to resolve args for isSet.");
    }
    s_set_boolean(out_value, args[0].type != TAV_ENDPOINTS_VALUE_NONE);
    s_clean_args(args, 1);
    return TAV_OP_SUCCESS;
}

/* A none argument is an error here and does not count as false. */
static int s_fn_not(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_BOOLEAN};
    struct tav_endpoints_value args[1];
    if (s_expect_args(allocator, scope, argv, kinds, 1, args)) {
        return s_fail("Failed to resolve args for not.");
    }
    s_set_boolean(out_value, !args[0].v.boolean);
    s_clean_args(args, 1);
    return TAV_OP_SUCCESS;
}

/* Follows a path string into an array or an object. Any other kind of first argument, none
   included, is an error. */
static int s_fn_get_attr(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_ANY, TAV_ENDPOINTS_VALUE_STRING};
    struct tav_endpoints_value args[2];
    if (s_expect_args(allocator, scope, argv, kinds, 2, args)) {
        return s_fail("Failed to resolve args for get attr.");
    }
    int result = TAV_OP_SUCCESS;
    /* Points into args[1], so the arguments may be released only after the path has been followed. */
    struct tav_byte_cursor path = args[1].v.owning_cursor_string.cur;
    if (args[0].type == TAV_ENDPOINTS_VALUE_ARRAY) {
        if (tav_endpoints_path_through_array(allocator, scope, &args[0], path, out_value)) {
            result = s_fail("Failed to path through array.");
        }
    } else if (args[0].type == TAV_ENDPOINTS_VALUE_OBJECT) {
        if (tav_endpoints_path_through_object(allocator, &args[0], path, out_value)) {
            result = s_fail("Failed to path through object.");
        }
    } else {
        result = s_fail("Invalid value type for pathing through.");
    }
    /* Success and failure both arrive here, which is why the branches store their result instead
       of returning at once. */
    s_clean_args(args, 2);
    return result;
}

/* Takes the text, a start that is included, a stop that is excluded, and a flag that counts both
   from the end. A range that does not fit the text gives none with a success code, so a rule can
   test the outcome with isSet; only bad arguments are an error. */
static int s_fn_substring(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {
        TAV_ENDPOINTS_VALUE_STRING,
        TAV_ENDPOINTS_VALUE_NUMBER,
        TAV_ENDPOINTS_VALUE_NUMBER,
        TAV_ENDPOINTS_VALUE_BOOLEAN,
    };
    struct tav_endpoints_value args[4];
    if (s_expect_args(allocator, scope, argv, kinds, 4, args)) {
        return s_fail("Failed to resolve args for substring.");
    }
    struct tav_byte_cursor text = args[0].v.owning_cursor_string.cur;
    double start = args[1].v.number;
    double stop = args[2].v.number;
    bool reverse = args[3].v.boolean;
    out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    bool ascii = true;
    /* Positions count bytes, so a cut could fall inside a multi-byte character. One byte of 128 or
       more anywhere gives none, even if the requested range is plain ASCII. */
    for (size_t i = 0; i < text.len; ++i) {
        if (text.ptr[i] >= 128) {
            ascii = false;
            break;
        }
    }
    /* Negative or non-finite positions, which no cast can take, give none as well. */
    if (ascii && start >= 0 && start < stop && stop <= (double)text.len) {
        /* The checks above keep both values between 0 and text.len, so the casts are defined and
           the subtractions below cannot wrap. Fractions are dropped: start 1.2 and stop 1.8 both
           become 1 and yield an empty string, not none. */
        size_t from = (size_t)start;
        size_t to = (size_t)stop;
        if (reverse) {
            /* Mirrors the range. For "abcdef" with start 0 and stop 2, reversed_from is 6 - 2 = 4
               and to becomes 6 - 0 = 6, which selects "ef" instead of "ab". The temporary is
               needed because the new to is still computed from the old from. */
            size_t reversed_from = text.len - to;
            to = text.len - from;
            from = reversed_from;
        }
        out_value->type = TAV_ENDPOINTS_VALUE_STRING;
        out_value->v.owning_cursor_string =
            tav_endpoints_owning_cursor_from_cursor(allocator, tav_byte_cursor_from_array(text.ptr + from, to - from));
    }
    s_clean_args(args, 4);
    return TAV_OP_SUCCESS;
}

/* Both arguments have to be strings; a none value makes the call fail rather than compare as
   unequal. */
static int s_fn_string_equals(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_STRING, TAV_ENDPOINTS_VALUE_STRING};
    struct tav_endpoints_value args[2];
    if (s_expect_args(allocator, scope, argv, kinds, 2, args)) {
        return s_fail("Failed to resolve stringEquals.");
    }
    s_set_boolean(
        out_value, tav_byte_cursor_eq(&args[0].v.owning_cursor_string.cur, &args[1].v.owning_cursor_string.cur));
    s_clean_args(args, 2);
    return TAV_OP_SUCCESS;
}

/* As with stringEquals, a none argument is an error and not an unequal value. */
static int s_fn_boolean_equals(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_BOOLEAN, TAV_ENDPOINTS_VALUE_BOOLEAN};
    struct tav_endpoints_value args[2];
    if (s_expect_args(allocator, scope, argv, kinds, 2, args)) {
        return s_fail("Failed to resolve booleanEquals.");
    }
    s_set_boolean(out_value, args[0].v.boolean == args[1].v.boolean);
    s_clean_args(args, 2);
    return TAV_OP_SUCCESS;
}

static int s_fn_uri_encode(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_STRING};
    struct tav_endpoints_value args[1];
    if (s_expect_args(allocator, scope, argv, kinds, 1, args)) {
        return s_fail("Failed to resolve parameter to uri encode.");
    }
    struct tav_byte_buf buf;
    int result = TAV_OP_SUCCESS;
    /* The encoding runs only if the buffer could be set up. On either failure out_value keeps the
       none type given by the dispatcher. */
    if (tav_byte_buf_init(&buf, allocator, 10) ||
        tav_byte_buf_append_encoding_uri_param(&buf, &args[0].v.owning_cursor_string.cur)) {
        result = s_fail("Failed to uri encode value.");
    } else {
        out_value->type = TAV_ENDPOINTS_VALUE_STRING;
        out_value->v.owning_cursor_string =
            tav_endpoints_owning_cursor_from_string(tav_string_new_from_buf(allocator, &buf));
    }
    tav_byte_buf_clean_up(&buf);
    s_clean_args(args, 1);
    return result;
}

/* The object owns the member once it has been added. If adding fails, the member is destroyed
   here, so callers never have a member to release. */
static int s_add_string_member(
    struct tav_allocator *allocator, struct tav_json_value *object, const char *name, struct tav_byte_cursor value) {
    struct tav_json_value *member = tav_json_value_new_string(allocator, value);
    if (member == NULL || tav_json_value_add_to_object(object, tav_byte_cursor_from_c_str(name), member)) {
        tav_json_value_destroy(member);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Turns a URL into an object with scheme, authority, path, normalizedPath and isIp. Text that does
   not parse or is not an acceptable URL gives none with a success code; an error is returned only
   for bad arguments or when the object cannot be built. */
static int s_fn_parse_url(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_STRING};
    struct tav_endpoints_value args[1];
    if (s_expect_args(allocator, scope, argv, kinds, 1, args)) {
        return s_fail("Failed to resolve args for parse url.");
    }
    out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    struct tav_uri uri;
    /* Zeroed so that the test of uri.allocator at on_done has a defined value to look at. */
    memset(&uri, 0, sizeof(uri));
    struct tav_json_value *object = NULL;
    /* Starts empty because on_done cleans it up even when the jump comes before the path is
       normalized. */
    struct tav_byte_buf normalized = {0};
    int result = TAV_OP_SUCCESS;
    /* A failed parse is an ordinary outcome here. The earlier error code is put back so that a
       call that returns success does not leave a new one behind. */
    int saved_error = tav_last_error();
    if (tav_uri_init_parse(&uri, allocator, &args[0].v.owning_cursor_string.cur)) {
        tav_restore_error(saved_error);
        goto on_done;
    }
    const struct tav_byte_cursor *scheme = tav_uri_scheme(&uri);
    if (tav_uri_query_string(&uri)->len > 0 ||
        !(tav_byte_cursor_eq_c_str(scheme, "http") || tav_byte_cursor_eq_c_str(scheme, "https")) ||
        tav_uri_authority(&uri)->len == 0) {
        goto on_done;
    }
    object = tav_json_value_new_object(allocator);
    if (object == NULL) {
        result = s_fail("Failed to create JSON object.");
        goto on_done;
    }
    if (s_add_string_member(allocator, object, "scheme", *scheme)) {
        result = s_fail("Failed to add scheme to object.");
        goto on_done;
    }
    if (s_add_string_member(allocator, object, "authority", *tav_uri_authority(&uri))) {
        result = s_fail("Failed to add authority to object.");
        goto on_done;
    }
    const struct tav_byte_cursor *path = tav_uri_path(&uri);
    if (s_add_string_member(allocator, object, "path", *path)) {
        result = s_fail("Failed to add path to object.");
        goto on_done;
    }
    if (tav_byte_buf_init_from_normalized_uri_path(allocator, *path, &normalized) ||
        s_add_string_member(allocator, object, "normalizedPath", tav_byte_cursor_from_buf(&normalized))) {
        result = s_fail("Failed to normalize path.");
        goto on_done;
    }
    const struct tav_byte_cursor *host = tav_uri_host_name(&uri);
    /* Judged on the host name and not on the authority, since an authority may also carry a port. */
    struct tav_json_value *is_ip =
        tav_json_value_new_boolean(allocator, tav_is_ipv4(*host) || tav_is_ipv6(*host, true));
    if (is_ip == NULL || tav_json_value_add_to_object(object, tav_byte_cursor_from_c_str("isIp"), is_ip)) {
        /* The object has not taken this value, so on_done would not release it. */
        tav_json_value_destroy(is_ip);
        result = s_fail("Failed to add isIp to object.");
        goto on_done;
    }
    struct tav_string *text = tav_string_new_from_json(allocator, object);
    if (text == NULL) {
        result = s_fail("Failed init buffer for parseUrl return.");
        goto on_done;
    }
    /* The kind is set only once the text exists, so a failure on the way leaves out_value as none.
       Object values travel as JSON text, and the tree used to build them is dropped below. */
    out_value->type = TAV_ENDPOINTS_VALUE_OBJECT;
    out_value->v.owning_cursor_object = tav_endpoints_owning_cursor_from_string(text);

/* Every exit after the arguments were evaluated passes through here. The URI is released late
   because scheme, path and host point to parts of it. */
on_done:
    tav_byte_buf_clean_up(&normalized);
    tav_json_value_destroy(object);
    if (uri.allocator != NULL) {
        tav_uri_clean_up(&uri);
    }
    s_clean_args(args, 1);
    return result;
}

/* A label that is not valid gives false, never none or an error. The second argument is handed on
   unchanged as the flag of tav_is_valid_host_label. */
static int s_fn_is_valid_host_label(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_STRING, TAV_ENDPOINTS_VALUE_BOOLEAN};
    struct tav_endpoints_value args[2];
    if (s_expect_args(allocator, scope, argv, kinds, 2, args)) {
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    s_set_boolean(out_value, tav_is_valid_host_label(args[0].v.owning_cursor_string.cur, args[1].v.boolean));
    s_clean_args(args, 2);
    return TAV_OP_SUCCESS;
}

/* Looks the region up directly, and if that fails looks up the partition that the region maps to.
   The table is thus searched by region names and by partition names alike. */
static int s_fn_partition(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_STRING};
    struct tav_endpoints_value args[1];
    if (s_expect_args(allocator, scope, argv, kinds, 1, args)) {
        return s_fail("Failed to resolve arguments for partitions.");
    }
    struct tav_byte_cursor key = args[0].v.owning_cursor_string.cur;
    struct tav_hash_element *element = NULL;
    tav_hash_table_find(&scope->partitions->region_to_partition_info, &key, &element);
    if (element == NULL) {
        /* "tav" is used only when the mapping returns nothing. If it returns a partition name that
           the table lacks, the call fails without trying "tav". */
        key = tav_map_region_to_partition(key);
        if (key.len == 0) {
            key = tav_byte_cursor_from_c_str("tav");
        }
        tav_hash_table_find(&scope->partitions->region_to_partition_info, &key, &element);
    }
    if (element == NULL) {
        /* By now key is the mapped partition name or "tav", so the log does not show the region
           the rule passed in. */
        LOG_RESOLVE_ERROR("Failed to find partition info. %.*s", (int)key.len, (const char *)key.ptr);
        s_clean_args(args, 1);
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    /* The entry still belongs to the table in the scope and must not be released here. */
    const struct tav_partition_info *info = element->value;
    out_value->type = TAV_ENDPOINTS_VALUE_OBJECT;
    out_value->v.owning_cursor_object =
        tav_endpoints_owning_cursor_from_cursor(allocator, tav_byte_cursor_from_string(info->info));
    s_clean_args(args, 1);
    return TAV_OP_SUCCESS;
}

/* Splits a resource name into an object with partition, service, region, accountId and a
   resourceId array. Text that does not parse gives none with a success code, and the earlier error
   code is restored as in s_fn_parse_url. */
static int s_fn_parse_locus(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_STRING};
    struct tav_endpoints_value args[1];
    if (s_expect_args(allocator, scope, argv, kinds, 1, args)) {
        return s_fail("Failed to resolve parseLocus.");
    }
    out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    int result = TAV_OP_SUCCESS;
    struct tav_json_value *object = NULL;
    struct tav_resource_name name;
    int saved_error = tav_last_error();
    if (tav_resource_name_init_from_cur(&name, &args[0].v.owning_cursor_string.cur)) {
        tav_restore_error(saved_error);
        goto on_done;
    }
    /* Region and account id are left out of this check: they may be empty and then appear in the
       object as empty strings. */
    if (name.partition.len == 0 || name.service.len == 0 || name.resource_id.len == 0) {
        goto on_done;
    }
    object = tav_json_value_new_object(allocator);
    struct tav_json_value *resource_id = tav_json_value_new_array(allocator);
    if (object == NULL || resource_id == NULL) {
        /* The array is not part of the object yet, so on_done would not release it. */
        tav_json_value_destroy(resource_id);
        result = s_fail("Failed to init object for parseLocus.");
        goto on_done;
    }
    /* Pieces between every "/" and ":", empty ones included. */
    size_t piece_start = 0;
    /* Runs one step past the last byte so that the final piece is added too; the length test comes
       first and keeps that step from reading beyond the text. "a/b:c" ends pieces at 1, 3 and 5
       and gives "a", "b", "c". "a//b" gives "a", "", "b", and "a/" gives "a" and "". */
    for (size_t i = 0; i <= name.resource_id.len; ++i) {
        if (i == name.resource_id.len || name.resource_id.ptr[i] == '/' || name.resource_id.ptr[i] == ':') {
            struct tav_json_value *piece = tav_json_value_new_string(
                allocator, tav_byte_cursor_from_array(name.resource_id.ptr + piece_start, i - piece_start));
            if (piece == NULL || tav_json_value_add_array_element(resource_id, piece)) {
                tav_json_value_destroy(piece);
                tav_json_value_destroy(resource_id);
                result = s_fail("Failed to add resource id element");
                goto on_done;
            }
            piece_start = i + 1;
        }
    }
    /* The chain stops at the first failure. The array is added last, so a failure in one of the
       strings means that it is still owned here. */
    if (s_add_string_member(allocator, object, "partition", name.partition) ||
        s_add_string_member(allocator, object, "service", name.service) ||
        s_add_string_member(allocator, object, "region", name.region) ||
        s_add_string_member(allocator, object, "accountId", name.account_id) ||
        tav_json_value_add_to_object(object, tav_byte_cursor_from_c_str("resourceId"), resource_id)) {
        /* Tells who owns the array. If the key is missing, it was never added and is released
           here; if the key is present, on_done releases it with the object, and doing so here as
           well would free it twice. */
        if (!tav_json_value_has_key(object, tav_byte_cursor_from_c_str("resourceId"))) {
            tav_json_value_destroy(resource_id);
        }
        result = s_fail("Failed to add elements to object for parseLocus.");
        goto on_done;
    }
    struct tav_string *text = tav_string_new_from_json(allocator, object);
    if (text == NULL) {
        result = s_fail("Failed to create string from json.");
        goto on_done;
    }
    out_value->type = TAV_ENDPOINTS_VALUE_OBJECT;
    out_value->v.owning_cursor_object = tav_endpoints_owning_cursor_from_string(text);

on_done:
    tav_json_value_destroy(object);
    s_clean_args(args, 1);
    return result;
}

/* Tells whether a bucket name can serve as part of a host name. A name that breaks a rule gives
   false, not an error: "ab" is too short, and "My-bucket" has an upper-case letter. */
static int s_fn_is_virtual_hostable_cask_bucket(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    static const enum tav_endpoints_value_type kinds[] = {TAV_ENDPOINTS_VALUE_STRING, TAV_ENDPOINTS_VALUE_BOOLEAN};
    struct tav_endpoints_value args[2];
    if (s_expect_args(allocator, scope, argv, kinds, 2, args)) {
        return s_fail("Failed to resolve args for isVirtualHostableCaskBucket.");
    }
    struct tav_byte_cursor name = args[0].v.owning_cursor_string.cur;
    bool has_upper = false;
    for (size_t i = 0; i < name.len; ++i) {
        if (name.ptr[i] >= 'A' && name.ptr[i] <= 'Z') {
            has_upper = true;
            break;
        }
    }
    /* The limit of 63 bytes applies to the whole name, whatever the second argument is. The IPv4
       test is separate and rejects names that read as an address even if the label check accepts
       them. */
    s_set_boolean(
        out_value,
        name.len > 0 && !has_upper && name.len >= 3 && name.len <= 63 &&
            tav_is_valid_host_label(name, args[1].v.boolean) && !tav_is_ipv4(name));
    s_clean_args(args, 2);
    return TAV_OP_SUCCESS;
}

/* A function type, not a pointer type, hence the star in the table below. Note the order: argv
   comes before scope here, while s_expect_args and tav_endpoints_argv_expect take scope first. */
typedef int(s_standard_lib_fn)(
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value);

/* Indexed by function type, in the same order as s_fn_names. A new function needs an enum value, a
   name and an entry here at the same position; an entry left out at the end would be a null
   pointer that the dispatcher calls. */
static s_standard_lib_fn *s_fns[TAV_ENDPOINTS_FN_LAST] = {
    s_fn_is_set,
    s_fn_not,
    s_fn_get_attr,
    s_fn_substring,
    s_fn_string_equals,
    s_fn_boolean_equals,
    s_fn_uri_encode,
    s_fn_parse_url,
    s_fn_is_valid_host_label,
    s_fn_partition,
    s_fn_parse_locus,
    s_fn_is_virtual_hostable_cask_bucket,
};

/* Resets out_value and runs the function for the type. The old content is overwritten without
   being released, so the caller must pass a value that owns nothing. Success with a none value
   means that the function had no result, which differs from a failure. */
int tav_endpoints_dispatch_standard_lib_fn_resolve(
    enum tav_endpoints_fn_type type,
    struct tav_allocator *allocator,
    const struct tav_array_list *argv,
    struct tav_endpoints_resolution_scope *scope,
    struct tav_endpoints_value *out_value) {
    memset(out_value, 0, sizeof(*out_value));
    out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    /* The cast turns a negative type into a large number, so one comparison guards both ends of
       the table. */
    if ((unsigned)type >= TAV_ENDPOINTS_FN_LAST) {
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    return s_fns[type](allocator, argv, scope, out_value);
}
