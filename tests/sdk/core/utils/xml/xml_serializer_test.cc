// XML documents: declaration and indentation, escaping of line ends, decoding order, navigation.
#include <gtest/gtest.h>

#include <sstream>

#include <tav/core/utils/xml/xml_serializer.h>

using namespace Tav::Utils::Xml;

namespace {

// Builds documents node by node, prints them, parses the output back and compares the two. Nodes
// act as handles: a change made through one shows when its document is next printed. A lookup that
// finds nothing yields a null node that can still be queried, so chained navigation needs no check
// at each step.
TEST(XmlDocumentTest, PrintsDeclarationIndentationAndEscapes) {
  XmlDocument doc = XmlDocument::CreateWithRootNode("Root");
  EXPECT_EQ("<?xml version=\"1.0\"?>\n<Root/>\n", doc.ConvertToString());

  XmlNode root = doc.GetRootElement();
  root.SetAttributeValue("a", "x\"y'z\n<&>\r");
  XmlNode child = root.CreateChildElement("Child");
  child.SetText("line1\nline2\r<&>\"'");
  // The sibling is created from child, so Other lands beside it under Root, and Deep goes inside
  // Other.
  XmlNode nested = child.CreateSiblingElement("Other").CreateChildElement("Deep");
  nested.SetText("v");
  // Line ends become character references so that a parser's line-end normalization cannot alter
  // them. Quotes are escaped in the attribute but left alone in element text.
  EXPECT_EQ(
      "<?xml version=\"1.0\"?>\n"
      "<Root a=\"x&quot;y&apos;z&#xA;&lt;&amp;&gt;&#xD;\">\n"
      "    <Child>line1&#xA;line2&#xD;&lt;&amp;&gt;\"'</Child>\n"
      "    <Other>\n"
      "        <Deep>v</Deep>\n"
      "    </Other>\n"
      "</Root>\n",
      doc.ConvertToString());

  XmlDocument parsed = XmlDocument::CreateFromXmlString(doc.ConvertToString());
  ASSERT_TRUE(parsed.WasParseSuccessful());
  XmlNode parsedChild = parsed.GetRootElement().FirstChild("Child");
  // GetText returns the content still escaped and the caller decodes it, whereas attribute values
  // come back decoded.
  EXPECT_EQ("line1&#xA;line2&#xD;&lt;&amp;&gt;\"'", parsedChild.GetText());
  EXPECT_EQ("line1\nline2\r<&>\"'", DecodeEscapedXmlText(parsedChild.GetText()));
  EXPECT_EQ("x\"y'z\n<&>\r", parsed.GetRootElement().GetAttributeValue("a"));
  EXPECT_EQ("<Deep>v</Deep>\n", parsed.GetRootElement().FirstChild("Other").GetText());
}

TEST(XmlDocumentTest, DecodeOrder) {
  // "&lt;" is decoded before "&amp;", so the "&lt;" that appears here is left as it is.
  EXPECT_EQ("&lt;", DecodeEscapedXmlText("&amp;lt;"));
  // Line-end references are decoded after "&amp;", so the "&#xA;" it yields still becomes a
  // newline.
  EXPECT_EQ("\n", DecodeEscapedXmlText("&amp;#xA;"));
  EXPECT_EQ("\"'<>&\n\r", DecodeEscapedXmlText("&quot;&apos;&lt;&gt;&amp;&#xA;&#xD;"));
}

TEST(XmlDocumentTest, ParseErrorsAndNavigation) {
  EXPECT_TRUE(XmlDocument().WasParseSuccessful());
  EXPECT_EQ("", XmlDocument().ConvertToString());
  XmlDocument empty = XmlDocument::CreateFromXmlString("");
  EXPECT_FALSE(empty.WasParseSuccessful());
  EXPECT_EQ("XML_ERROR_EMPTY_DOCUMENT", empty.GetErrorMessage());
  EXPECT_EQ("XML_ERROR_MISMATCHED_ELEMENT", XmlDocument::CreateFromXmlString("<a></b>").GetErrorMessage());

  std::istringstream stream("<r x=\"1\"><i>1</i>text<j/><i>2</i></r>");
  XmlDocument doc = XmlDocument::CreateFromXmlStream(stream);
  XmlNode root = doc.GetRootElement();
  EXPECT_EQ("r", root.GetName());
  EXPECT_EQ("", root.GetAttributeValue("missing"));
  EXPECT_TRUE(root.FirstChild("nope").IsNull());
  XmlNode first = root.FirstChild("i");
  EXPECT_TRUE(first.HasNextNode());
  // The text between the elements is skipped, so the next node is j.
  EXPECT_EQ("j", first.NextNode().GetName());
  EXPECT_EQ("2", first.NextNode("i").GetText());
  EXPECT_TRUE(first.NextNode("i").NextNode().IsNull());
  EXPECT_TRUE(root.Parent().IsNull());
  EXPECT_EQ("r", first.Parent().GetName());
  XmlNode null = root.FirstChild("nope");
  EXPECT_EQ("", null.GetText());
  EXPECT_TRUE(null.FirstChild().IsNull());
  // No expectation follows: it is enough that writing to a null node returns normally.
  null.SetText("ignored");
}

TEST(XmlDocumentTest, CopyAndMoveSemantics) {
  XmlDocument a = XmlDocument::CreateWithRootNode("A");
  XmlDocument b(a);
  b.GetRootElement().SetName("B");
  EXPECT_EQ("A", a.GetRootElement().GetName());
  XmlDocument none;
  // Assigning a document without content drops the tree b had; the next assignment fills it again.
  b = none;
  EXPECT_EQ("", b.ConvertToString());
  EXPECT_TRUE(b.GetRootElement().IsNull());
  b = a;
  EXPECT_EQ(a.ConvertToString(), b.ConvertToString());
  XmlDocument c(std::move(b));
  EXPECT_EQ("", b.ConvertToString());
  EXPECT_EQ("A", c.GetRootElement().GetName());
}

}  // namespace
