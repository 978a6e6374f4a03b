// XML documents and nodes over tinyxml2. The printer escapes "&", "<", ">", line feed ("&#xA;") and
// carriage return ("&#xD;") in text, and also both quotes in attribute values; documents print
// indented, with an `xml version="1.0"` declaration. A node never owns anything and is valid while
// its document lives. Not thread-safe. Nothing throws.
#pragma once

#include <istream>
#include <string>

namespace tinyxml2 {
class XMLNode;
class XMLDocument;
}  // namespace tinyxml2

namespace Tav {
namespace Utils {
namespace Xml {

// Replaces, in this order: &quot; &apos; &lt; &gt; &amp; &#xA; &#xD;
std::string DecodeEscapedXmlText(const std::string& textToDecode);

class XmlDocument;

class XmlNode {
 public:
  XmlNode(const XmlNode& other) = default;
  XmlNode& operator=(const XmlNode& other) = default;

  std::string GetName() const;
  void SetName(const std::string& name);
  std::string GetAttributeValue(const std::string& name) const;
  void SetAttributeValue(const std::string& name, const std::string& value);
  // The printed (escaped) content of every child node.
  std::string GetText() const;
  // Appends a text child.
  void SetText(const std::string& textValue);
  bool HasNextNode() const;
  XmlNode NextNode() const;
  XmlNode NextNode(const char* name) const;
  XmlNode NextNode(const std::string& name) const;
  XmlNode FirstChild() const;
  XmlNode FirstChild(const char* name) const;
  XmlNode FirstChild(const std::string& name) const;
  bool HasChildren() const;
  XmlNode Parent() const;
  XmlNode CreateChildElement(const std::string& name);
  XmlNode CreateSiblingElement(const std::string& name);
  bool IsNull() const;

 private:
  XmlNode(tinyxml2::XMLNode* node, const XmlDocument& document) : m_node(node), m_doc(&document) {}

  tinyxml2::XMLNode* m_node;
  const XmlDocument* m_doc;
  friend class XmlDocument;
};

class XmlDocument {
 public:
  XmlDocument();
  XmlDocument(const XmlDocument& other);
  XmlDocument(XmlDocument&& doc) noexcept;
  XmlDocument& operator=(const XmlDocument& other);
  XmlDocument& operator=(XmlDocument&& other) noexcept;
  ~XmlDocument();

  XmlNode GetRootElement() const;
  std::string ConvertToString() const;
  bool WasParseSuccessful() const;
  std::string GetErrorMessage() const;

  static XmlDocument CreateFromXmlStream(std::istream& stream);
  static XmlDocument CreateFromXmlString(const std::string& xmlText);
  static XmlDocument CreateWithRootNode(const std::string& rootNodeName);

 private:
  void InitDoc();

  tinyxml2::XMLDocument* m_doc;
  friend class XmlNode;
};

}  // namespace Xml
}  // namespace Utils
}  // namespace Tav
