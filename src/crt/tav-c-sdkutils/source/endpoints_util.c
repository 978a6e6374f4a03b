/* Small text tests and helpers of the endpoint standard library: IPv4, IPv6, host labels, the
 * region-shape mapping, normalized paths and attribute paths through JSON. */
#include <tav/common/json.h>
#include <tav/common/string.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>

#include <stdio.h>
#include <string.h>

#define LOG_RESOLVE_ERROR(...) TAV_LOGF_ERROR(TAV_LS_SDKUTILS_ENDPOINTS_RESOLVE, __VA_ARGS__)

bool tav_is_ipv4(struct tav_byte_cursor host) {
    if (host.len > 15) {
        return false;
    }
    char text[16];
    memcpy(text, host.ptr, host.len);
    text[host.len] = '\0';
    unsigned short octets[4] = {0};
    char rest[2] = {0};
    int read = sscanf(text, "%03hu.%03hu.%03hu.%03hu%1s", &octets[0], &octets[1], &octets[2], &octets[3], rest);
    if (read != 4) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (octets[i] > 255) {
            return false;
        }
    }
    return true;
}

static bool s_is_ipv6_char(uint8_t c) {
    return tav_isxdigit(c) || c == ':';
}

/* Narrows host step by step: brackets off when URI-encoded, then a split at the first percent sign
   into address and zone, then a check of each part. The cursor is passed by value, so the caller's
   copy stays untouched. */
bool tav_is_ipv6(struct tav_byte_cursor host, bool is_uri_encoded) {
    if (host.len == 0) {
        return false;
    }
    if (is_uri_encoded) {
        /* The length test comes first so that a lone bracket cannot count as both the opening and
           the closing one, which would make the subtraction below wrap around. */
        if (host.len < 2 || host.ptr[0] != '[' || host.ptr[host.len - 1] != ']') {
            return false;
        }
        host.ptr += 1;
        host.len -= 2;
    }
    struct tav_byte_cursor address = host;
    struct tav_byte_cursor zone = {0};
    bool has_zone = false;
    const uint8_t *percent = host.len > 0 ? memchr(host.ptr, '%', host.len) : NULL;
    if (percent != NULL) {
        address.len = (size_t)(percent - host.ptr);
        zone.ptr = (uint8_t *)percent + 1;
        /* The extra one is the percent sign itself. For fe80::1%en0 the length is 11 and the
           address takes 7, leaving 3 for the zone. */
        zone.len = host.len - address.len - 1;
        has_zone = true;
    }
    if (address.len == 0 || address.ptr[0] == ':' || address.ptr[address.len - 1] == ':' ||
        !tav_byte_cursor_satisfies_pred(&address, s_is_ipv6_char)) {
        return false;
    }
    size_t group_count = 0;
    size_t empty_groups = 0;
    struct tav_byte_cursor group = {0};
    /* A double colon shows up as one empty group: 2001:db8::1 splits into 2001, db8, an empty one
       and 1, giving group_count 4 and empty_groups 1. A second empty group is refused because the
       address would then be ambiguous. */
    while (tav_byte_cursor_next_split(&address, ':', &group)) {
        ++group_count;
        if (group.len == 0) {
            ++empty_groups;
        }
        if (group.len > 4 || group_count > 8 || empty_groups > 1) {
            return false;
        }
    }
    if (has_zone) {
        if (is_uri_encoded) {
            /* In a URI the percent sign is itself escaped as %25, so the zone text still starts
               with 25 here. At least one more character must follow: %25en0 passes, %25 alone does
               not. */
            if (zone.len < 3 || zone.ptr[0] != '2' || zone.ptr[1] != '5') {
                return false;
            }
        } else if (zone.len == 0) {
            return false;
        }
        if (!tav_byte_cursor_satisfies_pred(&zone, tav_isalnum)) {
            return false;
        }
    }
    return (empty_groups == 1 && group_count < 7) || (empty_groups == 0 && group_count == 8);
}

static bool s_is_label_char(uint8_t c) {
    return tav_isalnum(c) || c == '-';
}

/* Checks one label, or with allow_subdomains a dotted series of them, in a single pass.
   segment_len counts the characters since the last dot, so the length and first-character rules
   apply to each segment and not to the whole name. */
bool tav_is_valid_host_label(struct tav_byte_cursor label, bool allow_subdomains) {
    if (label.len == 0) {
        return false;
    }
    size_t segment_len = 0;
    for (size_t i = 0; i < label.len; ++i) {
        uint8_t c = label.ptr[i];
        if (c == '.' && allow_subdomains) {
            /* Refuses an empty segment, as in a..b or a leading dot, and one ending in a hyphen,
               as in a-.b. A nonzero segment_len also guarantees that index i - 1 exists. Without
               allow_subdomains a dot falls through to the character test and fails there. */
            if (segment_len == 0 || !tav_isalnum(label.ptr[i - 1])) {
                return false;
            }
            segment_len = 0;
            continue;
        }
        if (segment_len == 0 ? !tav_isalnum(c) : !s_is_label_char(c)) {
            return false;
        }
        if (++segment_len > 63) {
            return false;
        }
    }
    /* The loop checks a segment's ending only when it meets a dot, so the last segment is checked
       here. This turns down both a trailing hyphen and a trailing dot. */
    return tav_isalnum(label.ptr[label.len - 1]);
}

/* Region shapes. */

struct s_region_pattern {
    const char *format;
    const char *partition;
};

/* Guesses a partition from the shape of a region name alone, without looking at the partitions
   document. The general country-middle-number form is tried first, then the longer prefixed forms;
   an empty cursor means no match. The returned cursors point at string literals, so nobody has to
   free them. */
struct tav_byte_cursor tav_map_region_to_partition(struct tav_byte_cursor region) {
    /* Leaves room for the terminator in the 50-byte buffer, so 49 characters is the longest name
       examined. */
    if (region.len >= 50) {
        return tav_byte_cursor_from_c_str("");
    }
    char text[50];
    memcpy(text, region.ptr, region.len);
    text[region.len] = '\0';

    char country[3] = {0};
    char middle[31] = {0};
    unsigned char number = 0;
    /* us-east-1 fills all three fields, while us-gov-west-1 stops after two, since the number
       conversion meets the letters of west. That is how the prefixed regions get past this test
       and reach the table below. The widths 2 and 30 match the buffers less their terminators. */
    if (sscanf(text, "%2[^-]-%30[^-]-%03hhu", country, middle, &number) == 3 && middle[0] != '\0' && number != 0) {
        static const char *s_countries[] = {"us", "eu", "ap", "sa", "ca", "me", "af", "il"};
        for (size_t i = 0; i < TAV_ARRAY_SIZE(s_countries); ++i) {
            if (strcmp(country, s_countries[i]) == 0) {
                return tav_byte_cursor_from_c_str("tav");
            }
        }
        if (strcmp(country, "cn") == 0) {
            return tav_byte_cursor_from_c_str("tav-cn");
        }
    }
    /* The dash after each prefix keeps similar ones apart: us-isob-east-1 fails the us-iso pattern
       at the letter b and goes on to its own entry. Each format must keep exactly two conversions,
       a string of at most 30 characters and an unsigned char, to fit the sscanf call below. */
    static const struct s_region_pattern s_patterns[] = {
        {"us-gov-%30[^-]-%03hhu", "tav-us-gov"},
        {"us-iso-%30[^-]-%03hhu", "tav-iso"},
        {"us-isob-%30[^-]-%03hhu", "tav-iso-b"},
        {"eu-isoe-%30[^-]-%03hhu", "tav-iso-e"},
        {"us-isof-%30[^-]-%03hhu", "tav-iso-f"},
    };
    for (size_t i = 0; i < TAV_ARRAY_SIZE(s_patterns); ++i) {
        /* A failed attempt may already have written to middle, so both outputs are reset before
           the next pattern. */
        memset(middle, 0, sizeof(middle));
        number = 0;
        if (sscanf(text, s_patterns[i].format, middle, &number) == 2 && middle[0] != '\0' && number != 0) {
            return tav_byte_cursor_from_c_str(s_patterns[i].partition);
        }
    }
    return tav_byte_cursor_from_c_str("");
}

/* Gives the path exactly one added slash at either end where it is missing: a/b becomes /a/b/,
   while an empty path or a single slash becomes just one slash. On success the caller owns the
   buffer; on a failed append it is cleaned up here. */
int tav_byte_buf_init_from_normalized_uri_path(
    struct tav_allocator *allocator, struct tav_byte_cursor path, struct tav_byte_buf *out_normalized_path) {
    /* Two extra bytes cover the worst case of a slash added at both ends, so the appends normally
       need no further allocation. */
    if (tav_byte_buf_init(out_normalized_path, allocator, path.len + 2)) {
        return TAV_OP_ERR;
    }
    if (path.len == 0 || path.ptr[0] != '/') {
        if (tav_byte_buf_append_byte_dynamic(out_normalized_path, '/')) {
            LOG_RESOLVE_ERROR("Failed to append slash to normalized path.");
            goto on_error;
        }
    }
    if (path.len > 0) {
        if (tav_byte_buf_append_dynamic(out_normalized_path, &path)) {
            LOG_RESOLVE_ERROR("Failed to append path to normalized path.");
            goto on_error;
        }
        /* An empty path is kept out of this branch since its leading slash already serves as the
           trailing one. With a non-empty path the buffer holds at least one byte, so len - 1 is
           valid. */
        if (out_normalized_path->buffer[out_normalized_path->len - 1] != '/' &&
            tav_byte_buf_append_byte_dynamic(out_normalized_path, '/')) {
            LOG_RESOLVE_ERROR("Failed to append slash to normalized path.");
            goto on_error;
        }
    }
    return TAV_OP_SUCCESS;

on_error:
    tav_byte_buf_clean_up(out_normalized_path);
    return TAV_OP_ERR;
}

struct tav_string *tav_string_new_from_json(struct tav_allocator *allocator, const struct tav_json_value *value) {
    struct tav_byte_buf buf;
    /* Starts empty because the length of the text is not known yet; the append grows the buffer as
       needed. The string made from it is a separate allocation, so the buffer is released on
       success too. */
    if (tav_byte_buf_init(&buf, allocator, 0)) {
        LOG_RESOLVE_ERROR("Failed to init buffer for json conversion.");
        tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
        return NULL;
    }
    if (tav_byte_buf_append_json_string(value, &buf)) {
        LOG_RESOLVE_ERROR("Failed to convert json to string.");
        tav_byte_buf_clean_up(&buf);
        tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
        return NULL;
    }
    struct tav_string *str = tav_string_new_from_buf(allocator, &buf);
    tav_byte_buf_clean_up(&buf);
    return str;
}

/* Attribute paths. */

int tav_path_through_json(
    struct tav_allocator *allocator,
    const struct tav_json_value *root,
    struct tav_byte_cursor path,
    const struct tav_json_value **out_value) {
    struct tav_array_list segments;
    if (tav_array_list_init_dynamic(&segments, allocator, 10, sizeof(struct tav_byte_cursor)) ||
        tav_byte_cursor_split_on_char(&path, '.', &segments)) {
        tav_array_list_clean_up(&segments);
        goto on_error;
    }
    const struct tav_json_value *node = root;
    /* Each dot-separated segment moves node one member down and, with a bracket, one array element
       further. A NULL node ends the walk early. */
    for (size_t i = 0; i < tav_array_list_length(&segments) && node != NULL; ++i) {
        struct tav_byte_cursor segment = {0};
        tav_array_list_get_at(&segments, &segment, i);
        const uint8_t *bracket = segment.len > 0 ? memchr(segment.ptr, '[', segment.len) : NULL;
        struct tav_byte_cursor member = segment;
        if (bracket != NULL) {
            /* For a[0] the bracket sits at offset 1, so member is a, and index_text starts as the
               two characters after the bracket and is cut to 0 at the closing one. A segment that
               starts with a bracket has an empty member and indexes the current node directly. */
            member.len = (size_t)(bracket - segment.ptr);
        }
        if (member.len > 0) {
            node = tav_json_value_is_object(node) ? tav_json_value_get_from_object(node, member) : NULL;
            /* A missing member is an error, whereas an index past the end further down gives a
               NULL node and still succeeds. Callers rely on that difference to report an absent
               element as no value. */
            if (node == NULL) {
                LOG_RESOLVE_ERROR("Invalid path. %.*s.", (int)segment.len, (const char *)segment.ptr);
                tav_array_list_clean_up(&segments);
                goto on_error;
            }
        }
        if (bracket != NULL) {
            struct tav_byte_cursor index_text = {
                .ptr = (uint8_t *)bracket + 1,
                .len = segment.len - member.len - 1,
            };
            const uint8_t *close = index_text.len > 0 ? memchr(index_text.ptr, ']', index_text.len) : NULL;
            if (close != NULL) {
                index_text.len = (size_t)(close - index_text.ptr);
            }
            uint64_t index = 0;
            if (tav_byte_cursor_utf8_parse_u64(index_text, &index)) {
                LOG_RESOLVE_ERROR("Failed to parse index: %.*s", (int)index_text.len, (const char *)index_text.ptr);
                tav_array_list_clean_up(&segments);
                goto on_error;
            }
            if (!tav_json_value_is_array(node) || index >= tav_json_get_array_size(node)) {
                node = NULL;
            } else {
                node = tav_json_get_array_element(node, (size_t)index);
            }
        }
    }
    tav_array_list_clean_up(&segments);
    *out_value = node;
    return TAV_OP_SUCCESS;

on_error:
    LOG_RESOLVE_ERROR("Failed to path through json.");
    return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
}

/* Parses the object's text into a temporary tree, walks it, and turns the node found into a value
   that no longer depends on the tree. Strings are copied, and arrays and objects are written back
   out as JSON text under the OBJECT type, so a later path can be applied to them in turn. */
int tav_endpoints_path_through_object(
    struct tav_allocator *allocator,
    const struct tav_endpoints_value *value,
    struct tav_byte_cursor path,
    struct tav_endpoints_value *out_value) {
    memset(out_value, 0, sizeof(*out_value));
    out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    struct tav_json_value *root = tav_json_value_new_from_string(allocator, value->v.owning_cursor_object.cur);
    if (root == NULL) {
        LOG_RESOLVE_ERROR("Failed to path through json.");
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    const struct tav_json_value *node = NULL;
    int result = TAV_OP_SUCCESS;
    if (tav_path_through_json(allocator, root, path, &node)) {
        result = TAV_OP_ERR;
    } else if (node == NULL) {
        out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    } else if (tav_json_value_is_string(node)) {
        struct tav_byte_cursor text;
        if (tav_json_value_get_string(node, &text)) {
            LOG_RESOLVE_ERROR("Could not parse string from node.");
            result = TAV_OP_ERR;
        } else {
            out_value->type = TAV_ENDPOINTS_VALUE_STRING;
            /* text is a view into the parsed tree, which is destroyed before returning, so the
               value needs its own copy. */
            out_value->v.owning_cursor_string = tav_endpoints_owning_cursor_from_cursor(allocator, text);
        }
    } else if (tav_json_value_is_array(node) || tav_json_value_is_object(node)) {
        struct tav_string *text = tav_string_new_from_json(allocator, node);
        if (text == NULL) {
            LOG_RESOLVE_ERROR("Failed to extract properties.");
            result = TAV_OP_ERR;
        } else {
            out_value->type = TAV_ENDPOINTS_VALUE_OBJECT;
            /* The new string is handed over without another copy and is freed when the value is
               cleaned up. */
            out_value->v.owning_cursor_object = tav_endpoints_owning_cursor_from_string(text);
        }
    } else if (tav_json_value_is_boolean(node)) {
        out_value->type = TAV_ENDPOINTS_VALUE_BOOLEAN;
        if (tav_json_value_get_boolean(node, &out_value->v.boolean)) {
            LOG_RESOLVE_ERROR("Could not parse boolean from node.");
            result = TAV_OP_ERR;
        }
    } else if (tav_json_value_is_number(node)) {
        out_value->type = TAV_ENDPOINTS_VALUE_NUMBER;
        if (tav_json_value_get_number(node, &out_value->v.number)) {
            LOG_RESOLVE_ERROR("Could not parse number from node.");
            result = TAV_OP_ERR;
        }
    } else {
        out_value->type = TAV_ENDPOINTS_VALUE_ANY;
    }
    tav_json_value_destroy(root);
    if (result) {
        /* Resets the type to NONE, since the boolean and number branches set it before reading the
           node and may have failed after that. */
        tav_endpoints_value_clean_up(out_value);
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    return TAV_OP_SUCCESS;
}

/* Expects a path such as [2] and evaluates only the element it names, because the array holds
   expressions rather than finished values. The scope is passed on for that evaluation. */
int tav_endpoints_path_through_array(
    struct tav_allocator *allocator,
    struct tav_endpoints_resolution_scope *scope,
    const struct tav_endpoints_value *value,
    struct tav_byte_cursor path,
    struct tav_endpoints_value *out_value) {
    memset(out_value, 0, sizeof(*out_value));
    out_value->type = TAV_ENDPOINTS_VALUE_NONE;
    uint64_t index = 0;
    const uint8_t *close = path.len > 0 ? memchr(path.ptr, ']', path.len) : NULL;
    if (path.len < 2 || path.ptr[0] != '[' || close == NULL ||
        tav_byte_cursor_utf8_parse_u64(
            tav_byte_cursor_from_array(path.ptr + 1, (size_t)(close - path.ptr) - 1), &index)) {
        LOG_RESOLVE_ERROR("Could not parse index from template string.");
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    /* An index past the end is not an error: out_value stays NONE and the call succeeds. */
    if (index >= tav_array_list_length(&value->v.array)) {
        return TAV_OP_SUCCESS;
    }
    struct tav_endpoints_expr *expr = NULL;
    tav_array_list_get_at_ptr(&value->v.array, (void **)&expr, (size_t)index);
    if (tav_endpoints_eval_expr(allocator, expr, scope, out_value)) {
        return tav_raise_error(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
    }
    return TAV_OP_SUCCESS;
}
