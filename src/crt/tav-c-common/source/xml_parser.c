/*
 * Walks an XML document in one forward pass, without building a tree, and hands elements to
 * callbacks as it meets them. parser.doc is the shared read position, and steps that consume text
 * move its start forward. A callback may traverse a node's children, take its body as raw text, or
 * do neither, in which case the parser skips to the closing tag itself. Names, attribute values
 * and bodies are cursors into the caller's document. A failure recorded in parser->error stops the
 * enclosing traversals too.
 */
#define _GNU_SOURCE
#include <tav/common/xml_parser.h>

#include <string.h>

#include <tav/common/error.h>
#include <tav/common/logging.h>

#define S_DEFAULT_MAX_DEPTH 20
#define S_MAX_ATTRIBUTES 10
/* One piece for the element name plus one for each attribute. */
#define S_MAX_DECL_PIECES (S_MAX_ATTRIBUTES + 1)
#define S_MAX_NAME_LEN 256
#define S_INITIAL_STACK_CAPACITY 4

struct cb_stack_data {
    tav_xml_parser_on_node_encountered_fn *cb;
    void *user_data;
};

struct tav_xml_parser {
    struct tav_allocator *allocator;
    struct tav_byte_cursor doc;
    struct tav_array_list callback_stack;
    /* Backing store for the attribute list of the node loaded last. Loading a child overwrites it,
       so a callback must read a node's attributes before it traverses that node. The name is kept
       in the node itself and survives. */
    struct tav_xml_attribute attributes[S_MAX_ATTRIBUTES];
    struct tav_byte_cursor split_scratch[S_MAX_DECL_PIECES];
    size_t max_depth;
    /* Stays at -1 once set. The traversal loop tests it, so a failure deep inside still ends the
       parse when a callback ignores the result and returns 0. */
    int error;
};

static int s_invalid(struct tav_xml_parser *parser) {
    TAV_LOGF_ERROR(TAV_LS_COMMON_XML_PARSER, "XML document is invalid.");
    parser->error = -1;
    return tav_raise_error(TAV_ERROR_INVALID_XML);
}

static const uint8_t *s_find(struct tav_byte_cursor text, uint8_t c) {
    return text.len == 0 ? NULL : memchr(text.ptr, c, text.len);
}

static bool s_is_quote(uint8_t c) {
    return c == '"';
}

static bool s_is_blank(uint8_t c) {
    return c == ' ';
}

/* Splits "name attr=value ..." into the node's name and attributes. */
static int s_load_node_decl(struct tav_xml_parser *parser, struct tav_byte_cursor decl, struct tav_xml_node *node) {
    node->is_empty_element = false;
    if (decl.len > 0 && decl.ptr[decl.len - 1] == '/') {
        node->is_empty_element = true;
        decl.len -= 1;
        decl = tav_byte_cursor_right_trim_pred(&decl, s_is_blank);
    }

    size_t piece_count = 0;
    struct tav_byte_cursor piece = {0};
    while (tav_byte_cursor_next_split(&decl, ' ', &piece)) {
        if (piece_count == S_MAX_DECL_PIECES) {
            return s_invalid(parser);
        }
        parser->split_scratch[piece_count++] = piece;
    }
    if (piece_count == 0) {
        return s_invalid(parser);
    }

    node->name = parser->split_scratch[0];
    tav_array_list_init_static(
        &node->attributes, parser->attributes, S_MAX_ATTRIBUTES, sizeof(struct tav_xml_attribute));

    for (size_t i = 1; i < piece_count; ++i) {
        struct tav_byte_cursor attribute_text = parser->split_scratch[i];
        const uint8_t *equals = s_find(attribute_text, '=');
        struct tav_xml_attribute attribute = {.name = attribute_text, .value = {0}};
        if (equals != NULL) {
            /* For id="7" the name is the two bytes before '=' and the value is "7" with its
               quotes, which the trim below removes. Without '=' the whole text is the name and the
               value stays empty. */
            size_t name_len = (size_t)(equals - attribute_text.ptr);
            struct tav_byte_cursor value = tav_byte_cursor_from_array(equals + 1, attribute_text.len - name_len - 1);
            if (s_find(value, '=') != NULL) {
                continue;
            }
            attribute.name.len = name_len;
            attribute.value = value;
        }
        attribute.name = tav_byte_cursor_trim_pred(&attribute.name, s_is_quote);
        attribute.value = tav_byte_cursor_trim_pred(&attribute.value, s_is_quote);
        tav_array_list_push_back(&node->attributes, &attribute);
    }
    return 0;
}

/* An opening "<name" counts only when the name ends there (">", "/" or white space follows) and the
 * tag is not itself an empty-element tag "<name .../>". */
static bool s_is_nested_opening(const uint8_t *match, const uint8_t *end, size_t pattern_len) {
    const uint8_t *after = match + pattern_len;
    if (after >= end || !(*after == '>' || *after == '/' || tav_isspace(*after))) {
        return false;
    }
    const uint8_t *gt = memchr(after, '>', (size_t)(end - after));
    /* With '>' directly after the name, gt[-1] is the last byte of the name, still inside the
       match. With no '>' at all the tag counts as an opening. */
    return gt == NULL || gt[-1] != '/';
}

static int
s_advance_to_closing_tag(struct tav_xml_parser *parser, struct tav_xml_node *node, struct tav_byte_cursor *out_body) {

    /* The opening tag was already consumed and there is no closing tag to look for, so the read
       position stays where it is. */
    if (node->is_empty_element) {
        if (out_body != NULL) {
            *out_body = tav_byte_cursor_from_array(node->doc_at_body.ptr, 0);
        }
        return 0;
    }
    /* The first test bounds the stack arrays filled below. The second rejects a rest too short to
       hold the closing tag, which is the name plus three bytes. */
    if (node->name.len > S_MAX_NAME_LEN || parser->doc.len < node->name.len + 3) {
        return s_invalid(parser);
    }

    uint8_t open_pattern[S_MAX_NAME_LEN + 1];
    uint8_t close_pattern[S_MAX_NAME_LEN + 3];
    size_t open_len = node->name.len + 1;
    size_t close_len = node->name.len + 3;
    open_pattern[0] = '<';
    memcpy(open_pattern + 1, node->name.ptr, node->name.len);
    close_pattern[0] = '<';
    close_pattern[1] = '/';
    memcpy(close_pattern + 2, node->name.ptr, node->name.len);
    close_pattern[close_len - 1] = '>';

    const uint8_t *end = parser->doc.ptr + parser->doc.len;
    const uint8_t *position = parser->doc.ptr;
    const uint8_t *closing = NULL;
    size_t depth = 1;
    /* Each round finds the next closing tag, adds one to depth for each nested opening before it,
       then takes one off. Say element a contains x, a nested a holding y, then z. The first round
       meets the nested opening at offset 1 and its closing tag at 5, so depth goes 1, 2, 1 and the
       scan resumes at 9. The second finds the closing tag at 10 and depth reaches 0: the body is
       10 bytes and the position ends at 14. */
    while (depth > 0) {
        /* memmem is a GNU extension, so _GNU_SOURCE has to be defined before the first include. */
        closing = memmem(position, (size_t)(end - position), close_pattern, close_len);
        if (closing == NULL) {
            return s_invalid(parser);
        }
        const uint8_t *opening = NULL;
        while ((opening = memmem(position, (size_t)(closing - position), open_pattern, open_len)) != NULL) {
            position = opening + 1;
            if (s_is_nested_opening(opening, end, open_len)) {
                ++depth;
            }
        }
        position = closing + close_len;
        --depth;
    }

    if (out_body != NULL) {
        *out_body = tav_byte_cursor_from_array(node->doc_at_body.ptr, (size_t)(closing - node->doc_at_body.ptr));
    }
    /* Leaves the read position just past the closing tag, where the next sibling or the parent's
       closing tag is looked for. */
    tav_byte_cursor_advance(&parser->doc, (size_t)(position - parser->doc.ptr));
    return 0;
}

/* Reads the next element's opening tag into *node; 1 when the document has no more "<". */
static int s_read_opening_tag(struct tav_xml_parser *parser, struct tav_byte_cursor *decl) {
    const uint8_t *lt = s_find(parser->doc, '<');
    if (lt == NULL) {
        return 1;
    }
    tav_byte_cursor_advance(&parser->doc, (size_t)(lt - parser->doc.ptr));
    /* Searched from '<' onward, so a stray '>' in the text before the tag is not taken for its
       end. */
    const uint8_t *gt = s_find(parser->doc, '>');
    if (gt == NULL) {
        return s_invalid(parser);
    }
    *decl = tav_byte_cursor_from_array(parser->doc.ptr + 1, (size_t)(gt - parser->doc.ptr - 1));
    tav_byte_cursor_advance(&parser->doc, (size_t)(gt - parser->doc.ptr + 1));
    return 0;
}

static int s_node_next_sibling(struct tav_xml_parser *parser) {
    struct tav_byte_cursor decl;
    int read = s_read_opening_tag(parser, &decl);
    /* Finding no element is not a failure in itself: an empty document succeeds and no callback
       runs. */
    if (read == 1) {
        return parser->error;
    }
    if (read) {
        return -1;
    }
    struct tav_xml_node node = {.parser = parser, .doc_at_body = parser->doc, .processed = false};
    if (s_load_node_decl(parser, decl, &node)) {
        return -1;
    }
    struct cb_stack_data stack_data;
    tav_array_list_back(&parser->callback_stack, &stack_data);
    if (stack_data.cb(&node, stack_data.user_data)) {
        return -1;
    }
    /* A callback that neither traversed the node nor read its body left the read position inside
       the element, so the rest is skipped here. */
    if (!node.processed && s_advance_to_closing_tag(parser, &node, NULL)) {
        return -1;
    }
    return parser->error;
}

int tav_xml_parse(struct tav_allocator *allocator, const struct tav_xml_parser_options *options) {
    TAV_FATAL_ASSERT(allocator);
    TAV_FATAL_ASSERT(options);

    struct tav_xml_parser parser;
    memset(&parser, 0, sizeof(parser));
    parser.allocator = allocator;
    parser.doc = options->doc;
    parser.max_depth = options->max_depth != 0 ? options->max_depth : S_DEFAULT_MAX_DEPTH;
    if (tav_array_list_init_dynamic(
            &parser.callback_stack, allocator, S_INITIAL_STACK_CAPACITY, sizeof(struct cb_stack_data))) {
        return -1;
    }

    int result = 0;
    /* The prolog: declarations, processing instructions, comments and document types. */
    while (parser.doc.len > 0) {
        const uint8_t *lt = s_find(parser.doc, '<');
        if (lt == NULL) {
            result = s_invalid(&parser);
            goto done;
        }
        tav_byte_cursor_advance(&parser.doc, (size_t)(lt - parser.doc.ptr));
        if (parser.doc.len >= 2 && (parser.doc.ptr[1] == '?' || parser.doc.ptr[1] == '!')) {
            const uint8_t *gt = s_find(parser.doc, '>');
            if (gt == NULL) {
                result = s_invalid(&parser);
                goto done;
            }
            tav_byte_cursor_advance(&parser.doc, (size_t)(gt - parser.doc.ptr + 1));
            continue;
        }
        break;
    }

    struct cb_stack_data root = {.cb = options->on_root_encountered, .user_data = options->user_data};
    tav_array_list_push_back(&parser.callback_stack, &root);
    result = s_node_next_sibling(&parser);

done:
    tav_array_list_clean_up(&parser.callback_stack);
    return result;
}

int tav_xml_node_traverse(
    struct tav_xml_node *node, tav_xml_parser_on_node_encountered_fn *on_node_encountered, void *user_data) {

    struct tav_xml_parser *parser = node->parser;
    /* Both ways of consuming a node move the shared read position, so a second one would start
       beyond this node's content. */
    TAV_FATAL_ASSERT(!node->processed && "XML node can be traversed, or read as body, but not both.");
    node->processed = true;

    /* The root callback occupies one entry, so a max_depth of 2 lets the root be traversed (length
       1) and refuses to traverse its children (length 2). */
    if (tav_array_list_length(&parser->callback_stack) >= parser->max_depth) {
        TAV_LOGF_ERROR(TAV_LS_COMMON_XML_PARSER, "XML document exceeds max depth.");
        parser->error = -1;
        return tav_raise_error(TAV_ERROR_INVALID_XML);
    }
    struct cb_stack_data stack_data = {.cb = on_node_encountered, .user_data = user_data};
    tav_array_list_push_back(&parser->callback_stack, &stack_data);

    /* An empty element has no closing tag, so entering the loop would consume its parent's. */
    if (parser->error || node->is_empty_element) {
        tav_array_list_pop_back(&parser->callback_stack);
        return parser->error;
    }

    while (parser->error == 0) {
        const uint8_t *lt = s_find(parser->doc, '<');
        const uint8_t *gt = lt != NULL ? memchr(lt, '>', (size_t)(parser->doc.ptr + parser->doc.len - lt)) : NULL;
        if (gt == NULL) {
            s_invalid(parser);
            break;
        }
        struct tav_byte_cursor decl = tav_byte_cursor_from_array(lt + 1, (size_t)(gt - lt - 1));
        tav_byte_cursor_advance(&parser->doc, (size_t)(gt - parser->doc.ptr + 1));
        /* Children have moved past their own closing tags by now, so a tag starting with '/' here
           closes this node. */
        if (decl.len > 0 && decl.ptr[0] == '/') {
            break;
        }
        struct tav_xml_node child = {.parser = parser, .doc_at_body = parser->doc, .processed = false};
        if (s_load_node_decl(parser, decl, &child)) {
            parser->error = -1;
            break;
        }
        if (on_node_encountered(&child, user_data)) {
            parser->error = -1;
            break;
        }
        if (!child.processed && s_advance_to_closing_tag(parser, &child, NULL)) {
            parser->error = -1;
            break;
        }
    }

    tav_array_list_pop_back(&parser->callback_stack);
    return parser->error;
}

int tav_xml_node_as_body(struct tav_xml_node *node, struct tav_byte_cursor *out_body) {
    TAV_FATAL_ASSERT(!node->processed && "XML node can be traversed, or read as body, but not both.");
    node->processed = true;
    return s_advance_to_closing_tag(node->parser, node, out_body);
}

struct tav_byte_cursor tav_xml_node_get_name(const struct tav_xml_node *node) {
    return node->name;
}

size_t tav_xml_node_get_num_attributes(const struct tav_xml_node *node) {
    return tav_array_list_length(&node->attributes);
}

struct tav_xml_attribute tav_xml_node_get_attribute(const struct tav_xml_node *node, size_t attribute_index) {
    struct tav_xml_attribute attribute;
    memset(&attribute, 0, sizeof(attribute));
    /* The index must be below tav_xml_node_get_num_attributes. Any other one hits the fatal
       assertion instead of yielding an empty attribute. */
    if (tav_array_list_get_at(&node->attributes, &attribute, attribute_index)) {
        tav_raise_error(TAV_ERROR_INVALID_INDEX);
        TAV_FATAL_ASSERT(0 && "Invalid XML attribute index");
    }
    return attribute;
}
