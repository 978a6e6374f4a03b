/*
 * Reads, edits and prints XML on top of tinyxml2. A document object owns its tinyxml2 tree, while
 * a node object only points at a tree node and at the document it came from, so nodes must not be
 * used once that tree is cleared or deleted. Navigation returns a node wrapping null when nothing
 * is found, and the accessors treat such a node as empty. New elements and text are allocated by
 * the document and then linked into its tree. Printing goes through a printer subclass that
 * escapes line ends.
 */
#include <tav/core/utils/xml/xml_serializer.h>

#include <tinyxml2.h>

#include <iterator>

#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Utils {
namespace Xml {

namespace {

// The stock printer plus character references for line feed and carriage return inside text and
// attribute values (so that they survive a parse, which would otherwise normalise them).
class EscapingPrinter : public tinyxml2::XMLPrinter {
 public:
  // A null file makes tinyxml2 print into memory, which is what CStr() later returns.
  EscapingPrinter() : tinyxml2::XMLPrinter(nullptr, false, 0) {}

  bool Visit(const tinyxml2::XMLText& text) override {
    // Character references are not expanded inside CDATA, so escaping there would change the
    // content; the flag stays off for such nodes.
    m_escapeLineEnds = !text.CData();
    bool result = tinyxml2::XMLPrinter::Visit(text);
    m_escapeLineEnds = false;
    return result;
  }

  // Repeats the base class's steps so that the flag can be raised around the attributes alone. It
  // is still off in OpenElement(), which keeps the printer's own indentation line breaks as real
  // line breaks.
  bool VisitEnter(const tinyxml2::XMLElement& element, const tinyxml2::XMLAttribute* attribute) override {
    const tinyxml2::XMLElement* parent = element.Parent() ? element.Parent()->ToElement() : nullptr;
    OpenElement(element.Name(), parent ? CompactMode(*parent) : false);
    for (; attribute != nullptr; attribute = attribute->Next()) {
      m_escapeLineEnds = true;
      PushAttribute(attribute->Name(), attribute->Value());
      m_escapeLineEnds = false;
    }
    return true;
  }

 protected:
  void Write(const char* data, size_t size) override {
    if (!m_escapeLineEnds) {
      tinyxml2::XMLPrinter::Write(data, size);
      return;
    }
    // Copies the data in runs between line ends: for a, line feed, b it writes "a", then the
    // five-character reference, then "b". start marks the first byte not yet written.
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\n' || data[i] == '\r') {
        if (i > start) tinyxml2::XMLPrinter::Write(data + start, i - start);
        tinyxml2::XMLPrinter::Write(data[i] == '\n' ? "&#xA;" : "&#xD;", 5);
        start = i + 1;
      }
    }
    // Writes whatever follows the last line end, or the whole input when it holds none.
    if (size > start) tinyxml2::XMLPrinter::Write(data + start, size - start);
  }

  // The printer can also emit single characters without going through Write(), so the same
  // substitution is needed here.
  void Putc(char ch) override {
    if (m_escapeLineEnds && (ch == '\n' || ch == '\r')) {
      tinyxml2::XMLPrinter::Write(ch == '\n' ? "&#xA;" : "&#xD;", 5);
      return;
    }
    tinyxml2::XMLPrinter::Putc(ch);
  }

 private:
  // Raised only while text or attributes are being printed; markup and indentation are written
  // with it off.
  bool m_escapeLineEnds = false;
};

}  // namespace

std::string DecodeEscapedXmlText(const std::string& textToDecode) {
  std::string decoded = textToDecode;
  StringUtils::Replace(decoded, "&quot;", "\"");
  StringUtils::Replace(decoded, "&apos;", "'");
  StringUtils::Replace(decoded, "&lt;", "<");
  StringUtils::Replace(decoded, "&gt;", ">");
  StringUtils::Replace(decoded, "&amp;", "&");
  StringUtils::Replace(decoded, "&#xA;", "\n");
  StringUtils::Replace(decoded, "&#xD;", "\r");
  return decoded;
}

// ---- XmlNode ---------------------------------------------------------------------------------

std::string XmlNode::GetName() const {
  if (m_node == nullptr || m_node->ToElement() == nullptr) return std::string();
  return m_node->ToElement()->Name();
}

void XmlNode::SetName(const std::string& name) {
  if (m_node != nullptr && m_node->ToElement() != nullptr) m_node->ToElement()->SetName(name.c_str());
}

std::string XmlNode::GetAttributeValue(const std::string& name) const {
  if (m_node == nullptr || m_node->ToElement() == nullptr) return std::string();
  const char* value = m_node->ToElement()->Attribute(name.c_str());
  return value != nullptr ? value : "";
}

void XmlNode::SetAttributeValue(const std::string& name, const std::string& value) {
  if (m_node != nullptr && m_node->ToElement() != nullptr) {
    m_node->ToElement()->SetAttribute(name.c_str(), value.c_str());
  }
}

// Prints the child nodes instead of reading a raw string, so the result is XML source: text
// holding a < b comes back as a &lt; b, and nested elements appear with their markup.
// DecodeEscapedXmlText() turns such references into characters.
std::string XmlNode::GetText() const {
  if (m_node == nullptr) return std::string();
  EscapingPrinter printer;
  for (const tinyxml2::XMLNode* child = m_node->FirstChild(); child != nullptr; child = child->NextSibling()) {
    child->Accept(&printer);
  }
  return printer.CStr();
}

void XmlNode::SetText(const std::string& textValue) {
  if (m_node == nullptr || m_doc == nullptr || m_doc->m_doc == nullptr) return;
  // The text is linked in as a new last child, so children already present remain.
  m_node->InsertEndChild(m_doc->m_doc->NewText(textValue.c_str()));
}

// Counts any kind of sibling, text and comments included, whereas NextNode() steps to elements
// only; a true result therefore does not promise a non-null NextNode().
bool XmlNode::HasNextNode() const { return m_node != nullptr && m_node->NextSibling() != nullptr; }

// At the end of the list the result wraps null but still carries the document, so a loop can end
// on IsNull().
XmlNode XmlNode::NextNode() const {
  return XmlNode(m_node != nullptr ? m_node->NextSiblingElement() : nullptr, *m_doc);
}
XmlNode XmlNode::NextNode(const char* name) const {
  return XmlNode(m_node != nullptr ? m_node->NextSiblingElement(name) : nullptr, *m_doc);
}
XmlNode XmlNode::NextNode(const std::string& name) const { return NextNode(name.c_str()); }

XmlNode XmlNode::FirstChild() const {
  return XmlNode(m_node != nullptr ? m_node->FirstChildElement() : nullptr, *m_doc);
}
XmlNode XmlNode::FirstChild(const char* name) const {
  return XmlNode(m_node != nullptr ? m_node->FirstChildElement(name) : nullptr, *m_doc);
}
XmlNode XmlNode::FirstChild(const std::string& name) const { return FirstChild(name.c_str()); }

bool XmlNode::HasChildren() const { return m_node != nullptr && !m_node->NoChildren(); }

// The parent of the root element is the document itself, which is not an element, so asking the
// root for its parent gives a null node.
XmlNode XmlNode::Parent() const {
  tinyxml2::XMLNode* parent = m_node != nullptr ? m_node->Parent() : nullptr;
  return XmlNode(parent != nullptr ? parent->ToElement() : nullptr, *m_doc);
}

XmlNode XmlNode::CreateChildElement(const std::string& name) {
  if (m_node == nullptr || m_doc == nullptr || m_doc->m_doc == nullptr) return XmlNode(nullptr, *m_doc);
  // The element has to come from the same tinyxml2 document as the node, because tinyxml2 refuses
  // to link nodes across documents.
  tinyxml2::XMLElement* element = m_doc->m_doc->NewElement(name.c_str());
  return XmlNode(m_node->InsertEndChild(element), *m_doc);
}

XmlNode XmlNode::CreateSiblingElement(const std::string& name) {
  if (m_node == nullptr || m_node->Parent() == nullptr || m_doc == nullptr || m_doc->m_doc == nullptr) {
    return XmlNode(nullptr, *m_doc);
  }
  tinyxml2::XMLElement* element = m_doc->m_doc->NewElement(name.c_str());
  // The new element becomes the parent's last child, not the one directly after this node.
  return XmlNode(m_node->Parent()->InsertEndChild(element), *m_doc);
}

bool XmlNode::IsNull() const { return m_node == nullptr; }

// ---- XmlDocument -----------------------------------------------------------------------------

XmlDocument::XmlDocument() : m_doc(nullptr) {}

XmlDocument::XmlDocument(const XmlDocument& other) : m_doc(nullptr) {
  if (other.m_doc != nullptr) {
    // DeepCopy() writes into an existing document, so one must be created before the call.
    InitDoc();
    other.m_doc->DeepCopy(m_doc);
  }
}

XmlDocument::XmlDocument(XmlDocument&& doc) noexcept : m_doc(doc.m_doc) { doc.m_doc = nullptr; }

XmlDocument& XmlDocument::operator=(const XmlDocument& other) {
  // Without this check, Clear() below would empty the very tree about to be copied.
  if (this == &other) return *this;
  if (other.m_doc != nullptr) {
    if (m_doc == nullptr) {
      InitDoc();
    } else {
      // An existing tinyxml2 document is reused, but its old nodes are gone after this, so earlier
      // node objects for this document become invalid.
      m_doc->Clear();
    }
    other.m_doc->DeepCopy(m_doc);
  } else {
    delete m_doc;
    m_doc = nullptr;
  }
  return *this;
}

XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
  // Swapping hands the old tree to the source object, whose destructor then deletes it; nothing is
  // freed here.
  std::swap(m_doc, other.m_doc);
  return *this;
}

XmlDocument::~XmlDocument() { delete m_doc; }

// Deletes any earlier tree, so repeated calls do not leak. The arguments turn on entity processing
// and keep whitespace in text as it was written.
void XmlDocument::InitDoc() {
  delete m_doc;
  m_doc = new tinyxml2::XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE);
}

XmlNode XmlDocument::GetRootElement() const {
  return XmlNode(m_doc != nullptr ? m_doc->FirstChildElement() : nullptr, *this);
}

std::string XmlDocument::ConvertToString() const {
  if (m_doc == nullptr) return std::string();
  EscapingPrinter printer;
  printer.PushDeclaration("xml version=\"1.0\"");
  m_doc->Accept(&printer);
  return printer.CStr();
}

// With no tree there is no parse error to report, so a default-constructed or moved-from document
// counts as successful.
bool XmlDocument::WasParseSuccessful() const { return m_doc == nullptr || m_doc->ErrorID() == tinyxml2::XML_SUCCESS; }

std::string XmlDocument::GetErrorMessage() const {
  if (m_doc == nullptr || m_doc->ErrorID() == tinyxml2::XML_SUCCESS) return std::string();
  return m_doc->ErrorName();
}

XmlDocument XmlDocument::CreateFromXmlStream(std::istream& stream) {
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  return CreateFromXmlString(text);
}

// Malformed input does not throw: the returned document carries tinyxml2's error state, so callers
// check WasParseSuccessful() before using the tree.
XmlDocument XmlDocument::CreateFromXmlString(const std::string& xmlText) {
  XmlDocument document;
  document.InitDoc();
  document.m_doc->Parse(xmlText.c_str(), xmlText.size());
  return document;
}

XmlDocument XmlDocument::CreateWithRootNode(const std::string& rootNodeName) {
  XmlDocument document;
  document.InitDoc();
  document.m_doc->InsertEndChild(document.m_doc->NewElement(rootNodeName.c_str()));
  return document;
}

}  // namespace Xml
}  // namespace Utils
}  // namespace Tav
