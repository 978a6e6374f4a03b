/*
 * Runs the callback-driven XML parser over small documents and compares what the callbacks saw.
 * Parse hands the root to OnNode, which passes itself on for the children, so one Recorder
 * collects the events of the whole tree in document order. For a node, a callback may walk the
 * children, read the body or do neither, but not both. A nonzero return from a callback ends the
 * parse with a failure. Attributes, callback errors and misuse have callbacks of their own.
 */
#include <tav/common/xml_parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tav/common/common.h>
#include <tav/common/error.h>

#include "support/log_capture.h"

namespace {

std::string Str(const tav_byte_cursor &c) {
    return c.len ? std::string(reinterpret_cast<const char *>(c.ptr), c.len) : std::string();
}

/* Records every element as "name" (children walked) or "name=body" (leaves read as body). */
struct Recorder {
    // Elements left alone on purpose are recorded too, as "skip:" followed by the name.
    std::vector<std::string> events;
    std::vector<std::string> leaves; /* names read as body */
    std::vector<std::string> skip;   /* names neither traversed nor read */
};

// The skip list is looked at first, then the leaves; a name in neither is walked. Its event is
// pushed before the recursion, so a parent is listed ahead of its children and stays listed even
// if walking it fails.
int OnNode(tav_xml_node *node, void *user_data) {
    auto *rec = static_cast<Recorder *>(user_data);
    std::string name = Str(tav_xml_node_get_name(node));
    for (const std::string &s : rec->skip) {
        if (s == name) {
            rec->events.push_back("skip:" + name);
            // Success without traversing or reading leaves it to the parser to find the end of
            // this element.
            return 0;
        }
    }
    for (const std::string &leaf : rec->leaves) {
        if (leaf == name) {
            tav_byte_cursor body;
            if (tav_xml_node_as_body(node, &body)) {
                return -1;
            }
            rec->events.push_back(name + "=" + Str(body));
            return 0;
        }
    }
    rec->events.push_back(name);
    return tav_xml_node_traverse(node, OnNode, user_data);
}

// A max_depth of 0 does not forbid nesting: tests that leave it at 0 parse documents three levels
// deep.
int Parse(const std::string &doc, Recorder *rec, size_t max_depth = 0) {
    tav_xml_parser_options options = {};
    options.doc = tav_byte_cursor_from_array(doc.data(), doc.size());
    options.max_depth = max_depth;
    options.on_root_encountered = OnNode;
    options.user_data = rec;
    // Clears what an earlier parse left, so that tav_last_error afterwards speaks of this
    // document.
    tav_reset_error();
    return tav_xml_parse(tav_default_allocator(), &options);
}

class XmlParserTest : public ::testing::Test {
  protected:
    void SetUp() override { tav_common_library_init(tav_default_allocator()); }
};

// The declaration and the comment before the root produce no event, nor does the whitespace
// between elements. Bodies come back raw, with "&amp;" not decoded, and the text after the root's
// closing tag is ignored.
TEST_F(XmlParserTest, TraversalOrderAndRawBodies) {
    Recorder rec;
    rec.leaves = {"b", "c", "Code"};
    const std::string doc = "<?xml version=\"1.0\"?>\n<!-- reply -->\n"
                            "<a><b>x &amp; y</b><c></c>\n  <d><Code>7</Code></d></a>trailing";
    ASSERT_EQ(0, Parse(doc, &rec));
    std::vector<std::string> expected = {"a", "b=x &amp; y", "c=", "d", "Code=7"};
    EXPECT_EQ(expected, rec.events);
}

TEST_F(XmlParserTest, PrologOnlyAndEmptyDocuments) {
    struct Case {
        std::string doc;
        int result;
    };
    // An empty document, or one that ends exactly with its prolog, succeeds without a root. A
    // newline after that prolog already makes it fail, as do an unclosed declaration, a missing
    // closing tag and a cut-off opening tag.
    const Case cases[] = {
        {"", 0},
        {"<?xml version=\"1.0\"?><!-- c -->", 0},
        {"<?xml version=\"1.0\"?><!-- c -->\n", -1},
        {"<?xml version=\"1.0\"", -1},
        {"<a><b></a>", -1},
        {"<a", -1},
    };
    for (const Case &c : cases) {
        Recorder rec;
        EXPECT_EQ(c.result, Parse(c.doc, &rec)) << c.doc;
        if (c.result) {
            EXPECT_EQ(TAV_ERROR_INVALID_XML, tav_last_error()) << c.doc;
        }
    }
}

TEST_F(XmlParserTest, SkippedElementsAndSameNameNesting) {
    Recorder rec;
    rec.leaves = {"x", "After"};
    rec.skip = {"Item"};
    /* Item holds an element whose name starts with "Item", an empty-element tag of its own name and a
     * nested Item; skipping must stop at the matching closing tag. */
    const std::string doc =
        "<r><Item><ItemName/><Item/><Item a=\"1\"><Item>in</Item></Item></Item><After>ok</After></r>";
    // Counting open Item elements: the outer one makes 1, ItemName is another name, the
    // empty-element Item adds nothing, and the two nested ones lead to 3. Only the third closing
    // tag brings the count back to 0, and After must be the next sibling delivered.
    ASSERT_EQ(0, Parse(doc, &rec));
    std::vector<std::string> expected = {"r", "skip:Item", "After=ok"};
    EXPECT_EQ(expected, rec.events);

    Recorder body;
    body.leaves = {"x"};
    // Reading a body needs the same matching: the inner closing x must not end the outer element,
    // and xy must not count as an x.
    ASSERT_EQ(0, Parse("<x><x>1</x><xy>2</xy></x>", &body));
    EXPECT_EQ(std::vector<std::string>{"x=<x>1</x><xy>2</xy>"}, body.events);

    Recorder missing;
    missing.skip = {"b"};
    // The callback returns 0 for b, yet the parse fails, because the closing tag needed to step
    // over b does not exist.
    EXPECT_EQ(-1, Parse("<a><b><c></c></a>", &missing));
    EXPECT_EQ(TAV_ERROR_INVALID_XML, tav_last_error());
}

// An empty-element tag reads as an empty body and can also be traversed, which simply finds no
// children. The name excludes the slash and the space before it. Last is walked and not read, so
// its text "z" leaves no trace in the events.
TEST_F(XmlParserTest, EmptyElementTagsWhileTraversing) {
    Recorder rec;
    rec.leaves = {"ItemName"};
    ASSERT_EQ(0, Parse("<Item><ItemName/><Other /><Last>z</Last></Item>", &rec));
    std::vector<std::string> expected = {"Item", "ItemName=", "Other", "Last"};
    EXPECT_EQ(expected, rec.events);
}

struct AttributeCapture {
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Names and values are copied into strings, so the test can compare them after the parse has
// ended. The children are not visited.
int CaptureAttributes(tav_xml_node *node, void *user_data) {
    auto *capture = static_cast<AttributeCapture *>(user_data);
    for (size_t i = 0; i < tav_xml_node_get_num_attributes(node); ++i) {
        tav_xml_attribute attribute = tav_xml_node_get_attribute(node, i);
        capture->attributes.emplace_back(Str(attribute.name), Str(attribute.value));
    }
    return 0;
}

int ParseAttributes(const std::string &doc, AttributeCapture *capture) {
    tav_xml_parser_options options = {};
    options.doc = tav_byte_cursor_from_array(doc.data(), doc.size());
    options.on_root_encountered = CaptureAttributes;
    options.user_data = capture;
    return tav_xml_parse(tav_default_allocator(), &options);
}

TEST_F(XmlParserTest, Attributes) {
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string doc;
        int result;
        Attrs attributes;
    };
    // Double quotes are stripped but single quotes stay in the value. A name without "=" gets an
    // empty value, and a piece with two "=" such as a=b=c is dropped while its neighbor is kept.
    // Ten attributes fit; an eleventh fails the parse, and so do the same ten once a second space
    // stands between the first two.
    const Case cases[] = {
        {"<x k=\"v\"></x>", 0, {{"k", "v"}}},
        {"<x k='v'></x>", 0, {{"k", "'v'"}}},
        {"<x k></x>", 0, {{"k", ""}}},
        {"<x a=b=c d=\"e\"></x>", 0, {{"d", "e"}}},
        {"<x k=\"v\"/>", 0, {{"k", "v"}}},
        {"<x a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10></x>",
         0,
         {{"a", "1"},
          {"b", "2"},
          {"c", "3"},
          {"d", "4"},
          {"e", "5"},
          {"f", "6"},
          {"g", "7"},
          {"h", "8"},
          {"i", "9"},
          {"j", "10"}}},
        {"<x a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=11></x>", -1, {}},
        {"<x a=1  b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10></x>", -1, {}},
    };
    for (const Case &c : cases) {
        AttributeCapture capture;
        EXPECT_EQ(c.result, ParseAttributes(c.doc, &capture)) << c.doc;
        if (c.result == 0) {
            EXPECT_EQ(c.attributes, capture.attributes) << c.doc;
        } else {
            EXPECT_EQ(TAV_ERROR_INVALID_XML, tav_last_error());
        }
    }
}

TEST_F(XmlParserTest, DepthLimit) {
    Recorder rec;
    // Has to exist before the parse, since it collects the log line written when the limit is hit.
    quarry_test::LogCapture capture;
    ASSERT_EQ(-1, Parse("<a><b><c></c></b></a>", &rec, 2));
    EXPECT_EQ(std::vector<std::string>{"xml-parser XML document exceeds max depth."}, capture.lines());
    EXPECT_EQ(TAV_ERROR_INVALID_XML, tav_last_error());
    /* The root's children were delivered; the child's traversal failed. */
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), rec.events);

    Recorder deep;
    /* Every element here is traversed, the innermost too: four levels of callbacks. */
    ASSERT_EQ(0, Parse("<a><b><c></c></b></a>", &deep, 4));
}

// Raises a code that the parser does not use for bad XML, so the test can tell the callback's own
// error from one the parser would put in its place.
int FailingCallback(tav_xml_node *, void *) {
    return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
}

TEST_F(XmlParserTest, CallbackFailurePassesThrough) {
    tav_xml_parser_options options = {};
    std::string doc = "<a></a>";
    options.doc = tav_byte_cursor_from_array(doc.data(), doc.size());
    options.on_root_encountered = FailingCallback;
    EXPECT_EQ(-1, tav_xml_parse(tav_default_allocator(), &options));
    EXPECT_EQ(TAV_ERROR_UNIMPLEMENTED, tav_last_error());
}

int BodyThenTraverse(tav_xml_node *node, void *) {
    tav_byte_cursor body;
    tav_xml_node_as_body(node, &body);
    return tav_xml_node_traverse(node, BodyThenTraverse, nullptr);
}

TEST_F(XmlParserTest, UsingANodeTwiceEndsTheProcess) {
    tav_xml_parser_options options = {};
    std::string doc = "<a></a>";
    options.doc = tav_byte_cursor_from_array(doc.data(), doc.size());
    options.on_root_encountered = BodyThenTraverse;
    // gtest runs the statement in a child process and matches the text against its stderr, so the
    // abort does not take the other tests down.
    EXPECT_DEATH(tav_xml_parse(tav_default_allocator(), &options), "traversed, or read as body");
}

} // namespace
