#ifndef TAV_COMMON_XML_PARSER_H
#define TAV_COMMON_XML_PARSER_H
/*
 * A small pull-style reader for simple machine-written XML (service replies) without a document tree
 * of its own. The caller receives the root element in a callback and, inside it, either walks the
 * element's children (each again through a callback) or takes its raw body text; elements the
 * caller ignores are skipped by searching for their closing tag. Names, attributes and bodies are
 * cursors into the caller's document, valid while it is; a node's attributes only until the next
 * element is loaded. Entities are not decoded; nesting is checked by counting tags of the same name;
 * an empty-element tag ("<name/>") has no body and no children.
 *
 * Errors: TAV_ERROR_INVALID_XML for every structural fault (logged under the "xml-parser" subject).
 * A callback's own failure is passed through. Misuse (a node used twice, an attribute index out of
 * range, a null allocator) ends the process.
 * Thread safety: one parse runs on one thread; distinct parses are independent.
 */
#include <stdbool.h>
#include <stddef.h>

#include <tav/common/allocator.h>
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_xml_parser;

struct tav_xml_attribute {
    struct tav_byte_cursor name;
    struct tav_byte_cursor value;
};

struct tav_xml_node {
    struct tav_xml_parser *parser;
    struct tav_byte_cursor name;
    /* A fixed-size list of struct tav_xml_attribute (at most 10). */
    struct tav_array_list attributes;
    /* The text just after the opening tag. */
    struct tav_byte_cursor doc_at_body;
    /* Already traversed or read as body. */
    bool processed;
    /* Written as "<name/>": no body, no children, no closing tag. */
    bool is_empty_element;
};

typedef int(tav_xml_parser_on_node_encountered_fn)(struct tav_xml_node *node, void *user_data);

struct tav_xml_parser_options {
    struct tav_byte_cursor doc;
    /* 0 means 20. The root's callback counts as depth 1; each traversal adds one. */
    size_t max_depth;
    tav_xml_parser_on_node_encountered_fn *on_root_encountered;
    void *user_data;
};

/* Calls on_root_encountered with the root element; a document with no element succeeds without a
 * call. */
int tav_xml_parse(struct tav_allocator *allocator, const struct tav_xml_parser_options *options);

/* Calls the callback with each child element, in document order. */
int tav_xml_node_traverse(
    struct tav_xml_node *node, tav_xml_parser_on_node_encountered_fn *on_node_encountered, void *user_data);

/* The raw text between the opening and the closing tag. */
int tav_xml_node_as_body(struct tav_xml_node *node, struct tav_byte_cursor *out_body);

struct tav_byte_cursor tav_xml_node_get_name(const struct tav_xml_node *node);
size_t tav_xml_node_get_num_attributes(const struct tav_xml_node *node);
struct tav_xml_attribute tav_xml_node_get_attribute(const struct tav_xml_node *node, size_t attribute_index);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_XML_PARSER_H */
