"""The query-protocol flavour of gen_model.py (`protocol query` in the service block).

A query-protocol service takes every call as a form-encoded POST and answers in XML:

  * a request's body is "Action=<operation>&", then one "<key>=<percent-encoded value>&" pair per
    set field in table order, then "Version=<api-version>" (no "&" after it). A list of strings
    writes "<key>.member.<n>=<value>&"; a list of structures hands "<key>.member." and the element's
    index (from 1) to the element's writer, which writes "<prefix><n>.<field>=<value>&" per set
    field; a nested structure writes "<prefix>.<field>=<value>&". The same text, with a "?" in front,
    is a presigned URL's query;
  * a result is read from the reply root when the root is the "<operation>Result" element, else from
    the root's first child of that name; every result also holds the root's "ResponseMetadata"
    (the table must declare that structure). Text is taken as printed and then unescaped; numbers,
    flags, timestamps (ISO 8601) and enumerations are trimmed first; a missing element leaves its
    member as it was. Lists are read from "member" children;
  * errors are read by the SDK's XML error marshaller; the service's error table is checked first.

Field option added: `name=<wire name>`, the XML element and query key of a field when they differ
from its PascalCase key (for example `Locus string name=locus`). Maps are not part of the protocol's
tables here and are refused.

gen_model.py loads this module for such a table and uses its parse(path) and Generator. Everything
else (table checks, accessors, enumeration mappers, error tables, endpoint rules, the outcome and
operation headers, the client's constructors and operations) is gen_model.py's own.
"""
import re

import gen_model as base
from gen_model import TableError, member_var

X = "Tav::Utils::Xml"
S = "Tav::Utils::StringUtils"


def wire(fl):
    """The field's XML element name and query key."""
    return getattr(fl, "wire", fl.key)


def parse(path):
    """The table's model: gen_model.py's reading, with the `name=` field option."""
    return Parser(path).parse_file()


class Parser(base.Parser):
    def new_field(self, key, type_text, options):
        keep = []
        name = None
        for option in options:
            if option == "name" or option.startswith("name="):
                if not re.fullmatch(r"name=[A-Za-z_][A-Za-z0-9_.-]*", option):
                    self.fail("%r is not 'name=<xml name>'" % option)
                name = option[len("name="):]
            else:
                keep.append(option)
        field = base.Parser.new_field(self, key, type_text, keep)
        if name is not None:
            field.wire = name
        return field

    def check(self):
        base.Parser.check(self)
        check(self.model, self.path)


def check(model, path):
    if "client-class" in model.service and "signing-name" not in model.service:
        raise TableError("%s: a client needs 'signing-name'" % path)
    if model.operations and "ResponseMetadata" not in model.structures:
        raise TableError("%s: a query-protocol service declares the structure ResponseMetadata" % path)
    shapes = list(model.structures.values()) + [s for o in model.operations for s in o[1:] if s is not base.NO_RESULT]
    for shape in shapes:
        for fl in shape.fields:
            if fl.container == "map":
                raise TableError("%s:%d: the query protocol has no maps here (%s)" % (path, fl.line, fl.key))
            if shape.kind == "result" and fl.key == "ResponseMetadata":
                raise TableError("%s:%d: ResponseMetadata is added to every result by itself" % (path, fl.line))


class Gen(base.Gen):
    # ---- values between C++ and the wire
    def read_scalar_xml(self, node, elem):
        """Expression reading a value of `elem` from the XmlNode expression `node`."""
        text = "%s::DecodeEscapedXmlText(%s.GetText())" % (X, node)
        trimmed = "%s::Trim(%s.c_str())" % (S, text)
        kind = self.m.kind_of(elem)
        if kind == "structure":
            return "%s(%s)" % (elem, node)
        if kind == "enum":
            return "%sMapper::Get%sForName(%s)" % (elem, elem, trimmed)
        return {
            "string": text,
            "int32": "static_cast<int>(%s::ConvertToInt32(%s.c_str()))" % (S, trimmed),
            "int64": "static_cast<long long>(%s::ConvertToInt64(%s.c_str()))" % (S, trimmed),
            "bool": "%s::ConvertToBool(%s.c_str())" % (S, trimmed),
            "timestamp": "Tav::Utils::DateTime(%s.c_str(), Tav::Utils::DateFormat::ISO_8601)" % trimmed,
        }[elem]

    def query_value(self, expr, elem):
        """Expression of the percent-encoded query text of a scalar or enumeration value."""
        kind = self.m.kind_of(elem)
        if kind == "enum":
            text = "%sMapper::GetNameFor%s(%s)" % (elem, elem, expr)
        else:
            text = {
                "string": "%s",
                "int32": "std::to_string(%s)",
                "int64": "std::to_string(%s)",
                "bool": "std::string((%s) ? \"true\" : \"false\")",
                "timestamp": "(%s).ToGmtString(Tav::Utils::DateFormat::ISO_8601)",
            }[elem] % expr
            if elem in ("int32", "int64", "bool"):
                return text  # nothing in it needs encoding
        return "%s::URLEncode((%s).c_str())" % (S, text)

    def read_xml_field(self, fl, node, flags, ind):
        """Statements reading field `fl` from the children of the XmlNode variable `node`."""
        mv = member_var(fl.key)
        child = mv[2:] + "Node"
        out = ["%s{" % ind,
               "%s  const %s::XmlNode %s = %s.FirstChild(\"%s\");" % (ind, X, child, node, wire(fl)),
               "%s  if (!%s.IsNull()) {" % (ind, child)]
        if fl.container == "list":
            out += ["%s    %s::XmlNode member = %s.FirstChild(\"member\");" % (ind, X, child),
                    "%s    while (!member.IsNull()) {" % ind,
                    "%s      %s.push_back(%s);" % (ind, mv, self.read_scalar_xml("member", fl.elem)),
                    "%s      member = member.NextNode(\"member\");" % ind,
                    "%s    }" % ind]
        elif self.m.kind_of(fl.elem) == "structure":
            out.append("%s    %s = %s;" % (ind, mv, child))
        else:
            out.append("%s    %s = %s;" % (ind, mv, self.read_scalar_xml(child, fl.elem)))
        if flags:
            out.append("%s    %sHasBeenSet = true;" % (ind, mv))
        out += ["%s  }" % ind, "%s}" % ind]
        return out

    def write_query_field(self, fl, location, ind):
        """Statements writing field `fl` into `oStream`. `location` is the C++ expression of the
        prefix before ".<key>" (a std::string), or None for a request's own fields."""
        mv = member_var(fl.key)
        key = wire(fl)
        path = '"%s"' % key if location is None else '%s + ".%s"' % (location, key)
        head = '"%s' % key if location is None else '%s << ".%s' % (location, key)
        kind = self.m.kind_of(fl.elem)
        if fl.container == "list":
            out = ["%s{" % ind, "%s  unsigned index = 1;" % ind, "%s  for (const auto& item : %s) {" % (ind, mv)]
            if kind == "structure":
                out.append('%s    item.OutputToStream(oStream, (std::string(%s) + ".member.").c_str(), index++, "");'
                           % (ind, path))
            else:
                out.append('%s    oStream << %s.member." << std::to_string(index++) << "=" << %s << "&";'
                           % (ind, head, self.query_value("item", fl.elem)))
            out += ["%s  }" % ind, "%s}" % ind]
            return out
        if kind == "structure":
            return ["%s%s.OutputToStream(oStream, std::string(%s).c_str());" % (ind, mv, path)]
        return ['%soStream << %s=" << %s << "&";' % (ind, head, self.query_value(mv, fl.elem))]

    # ---- structures
    def structure_header(self, s):
        path = self.header_path(s.name)
        incs = ["<ostream>", "<string>", "<utility>", "<vector>", "<%s>" % base.CORE_INCLUDES["date_time"],
                "<tav/core/utils/xml/xml_serializer.h>"]
        incs += ["<%s>" % self.header_path(d) for d in self.deps_of(s)]
        body = ["class %s {" % s.name, " public:",
                "  %s();" % s.name,
                "  %s(const %s::XmlNode& xmlNode);" % (s.name, X),
                "  // Reads each field from the first child element of its name; a null node changes nothing.",
                "  %s& operator=(const %s::XmlNode& xmlNode);" % (s.name, X), "",
                "  // The set fields as query pairs \"<location><index><locationValue>.<field>=<value>&\".",
                "  void OutputToStream(std::ostream& oStream, const char* location, unsigned index,",
                "                      const char* locationValue) const;",
                "  // The set fields as query pairs \"<location>.<field>=<value>&\".",
                "  void OutputToStream(std::ostream& oStream, const char* location) const;", ""]
        for fl in s.fields:
            body += self.accessors(s.name, fl, True)
            body.append("")
        body.append(" private:")
        for fl in s.fields:
            body += self.members(fl, True)
        body.append("};")
        return self.model_header(self.guard(path), self.banner("Structure %s." % s.name), incs, body)

    def structure_source(self, s):
        out = ["%s::%s() = default;" % (s.name, s.name), "",
               "%s::%s(const %s::XmlNode& xmlNode) { *this = xmlNode; }" % (s.name, s.name, X), "",
               "%s& %s::operator=(const %s::XmlNode& xmlNode) {" % (s.name, s.name, X),
               "  if (xmlNode.IsNull()) return *this;"]
        for fl in s.fields:
            out += self.read_xml_field(fl, "xmlNode", True, "  ")
        out += ["  return *this;", "}", "",
                "void %s::OutputToStream(std::ostream& oStream, const char* location, unsigned index," % s.name,
                "                        const char* locationValue) const {",
                "  OutputToStream(oStream, (std::string(location != nullptr ? location : \"\") + "
                "std::to_string(index) +",
                "                          (locationValue != nullptr ? locationValue : \"\")).c_str());",
                "}", "",
                "void %s::OutputToStream(std::ostream& oStream, const char* location) const {" % s.name,
                "  const std::string prefix = location != nullptr ? location : \"\";"]
        if not s.fields:
            out.append("  (void)oStream;")
            out.append("  (void)prefix;")
        for fl in s.fields:
            out.append("  if (%sHasBeenSet) {" % member_var(fl.key))
            out += self.write_query_field(fl, "prefix", "    ")
            out.append("  }")
        out.append("}")
        return "\n".join(out)

    # ---- requests
    def request_includes(self, r):
        incs = ["<string>", "<utility>", "<vector>", "<tav/%s/%s_request.h>" % (self.svc_lower, self.svc_lower),
                "<%s>" % base.CORE_INCLUDES["date_time"], "<tav/core/http/uri.h>"]
        return incs + ["<%s>" % self.header_path(d) for d in self.deps_of(r)]

    def request_declarations(self, r):
        return ["  // \"Action=%s&\", the set fields as query pairs, then the API version." % r.operation,
                "  std::string SerializePayload() const override;",
                "  // The serialised body as the URI's query (a presigned GET carries the pairs of the POST).",
                "  void DumpBodyToUrl(Tav::Http::URI& uri) const override;",
                "  Tav::Http::HeaderValueCollection GetRequestSpecificHeaders() const override;"]

    def request_source(self, r):
        out = self.request_constructor(r)
        out += ["", "std::string %s::SerializePayload() const {" % r.name,
                "  std::ostringstream oStream;",
                "  oStream.imbue(std::locale::classic());",
                "  oStream << \"Action=%s&\";" % r.operation]
        for fl in r.fields:
            out.append("  if (%sHasBeenSet) {" % member_var(fl.key))
            out += self.write_query_field(fl, None, "    ")
            out.append("  }")
        out += ["  oStream << \"Version=%s\";" % self.m.service["api-version"],
                "  return oStream.str();", "}", "",
                "void %s::DumpBodyToUrl(Tav::Http::URI& uri) const { uri.SetQueryString(SerializePayload()); }"
                % r.name, "",
                "Tav::Http::HeaderValueCollection %s::GetRequestSpecificHeaders() const { return {}; }" % r.name]
        return "\n".join(out)

    def content_type(self):
        value = self.m.service.get("content-type", "application/x-www-form-urlencoded")
        return '"%s"' % value

    # ---- results
    def result_header(self, r):
        path = self.header_path(r.name)
        incs = ["<string>", "<utility>", "<vector>", "<%s>" % base.CORE_INCLUDES["result"],
                "<%s>" % base.CORE_INCLUDES["date_time"], "<tav/core/utils/xml/xml_serializer.h>",
                "<%s>" % self.header_path("ResponseMetadata")]
        incs += ["<%s>" % self.header_path(d) for d in self.deps_of(r) if d != "ResponseMetadata"]
        src = "Tav::TavServiceResult<%s::XmlDocument>" % X
        body = ["class %s {" % r.name, " public:",
                "  %s();" % r.name,
                "  %s(const %s& result);" % (r.name, src),
                "  // Reads the members present in the reply's \"%s\" element and the reply's" % r.name,
                "  // ResponseMetadata; members whose elements are missing keep their values.",
                "  %s& operator=(const %s& result);" % (r.name, src), ""]
        for fl in r.fields + [self.metadata_field()]:
            body += self.accessors(r.name, fl, False)
            body.append("")
        body.append(" private:")
        for fl in r.fields + [self.metadata_field()]:
            body += self.members(fl, False)
        body.append("};")
        return self.model_header(self.guard(path), self.banner("Result of the %s operation." % r.operation),
                                 incs, body)

    def metadata_field(self):
        return base.Field("ResponseMetadata", "ResponseMetadata", set(), 0)

    def result_source(self, r):
        src = "Tav::TavServiceResult<%s::XmlDocument>" % X
        full = "%s::Model::%s" % ("::".join(self.ns), r.name)
        out = ["%s::%s() = default;" % (r.name, r.name), "",
               "%s::%s(const %s& result) { *this = result; }" % (r.name, r.name, src), "",
               "%s& %s::operator=(const %s& result) {" % (r.name, r.name, src),
               "  const %s::XmlNode rootNode = result.GetPayload().GetRootElement();" % X,
               "  if (rootNode.IsNull()) return *this;",
               "  %s::XmlNode resultNode = rootNode;" % X,
               "  if (rootNode.GetName() != \"%s\") resultNode = rootNode.FirstChild(\"%s\");" % (r.name, r.name)]
        if r.fields:
            out.append("  if (!resultNode.IsNull()) {")
            for fl in r.fields:
                out += self.read_xml_field(fl, "resultNode", False, "    ")
            out.append("  }")
        out += ["  m_responseMetadata = rootNode.FirstChild(\"ResponseMetadata\");",
                "  TAV_LOGSTREAM_DEBUG(\"%s\", \"%s: \" << m_responseMetadata.GetRequestId());"
                % (full, self.m.service["request-id-header"]),
                "  return *this;", "}"]
        return "\n".join(out)

    # ---- model sources: no JSON timestamps; string conversions and what each kind needs besides
    def timestamp_reader(self):
        return ""

    def model_source_includes(self, kind):
        extra = {"structures": ["sstream"], "requests": ["locale", "sstream"],
                 "results": ["tav/core/utils/logging/log_macros.h"]}.get(kind)
        return [] if extra is None else extra + ["tav/core/utils/string_utils.h"]

    # ---- the client: gen_model.py's, over the XML client base
    def error_payload_header(self):
        return "tav/core/utils/xml/xml_serializer.h"

    def modeled_error_source(self):
        return "XML document", "GetXmlPayload().GetRootElement()"

    def error_marshaller_base(self):
        return "XmlErrorMarshaller"

    def client_base_class(self):
        return "Tav::Client::TAVXMLClient"

    def client_base_header(self):
        return "tav/core/client/tav_xml_client.h"

    def client_call_description(self):
        return "each a signed form-encoded POST through the\n// SDK's request pipeline."

    def client_extra_declarations(self):
        return ("  // A GET URL carrying the request's pairs, signed in its query for `region` and valid for an\n"
                "  // hour; empty (with an error line) when the endpoint cannot be resolved.\n"
                "  std::string ConvertRequestToPresignedUrl(const Tav::TavSerializableServiceRequest& requestToConvert,\n"
                "                                           const char* region) const;\n")

    def client_source_extra(self):
        cls = self.m.service["client-class"]
        return ("""std::string %s::ConvertRequestToPresignedUrl(const Tav::TavSerializableServiceRequest& requestToConvert,
                                              const char* region) const {
  const auto provider = LoadEndpointProvider(m_endpointProvider);
  if (!provider) {
    TAV_LOG_ERROR(ALLOCATION_TAG, "Presigned URL generating failed. Endpoint provider is not initialized.");
    return {};
  }
  Tav::Endpoint::EndpointParameters parameters;
  parameters.emplace_back("Region", std::string(region != nullptr ? region : ""));
  Tav::Endpoint::ResolveEndpointOutcome endpoint = provider->ResolveEndpoint(parameters);
  if (!endpoint.IsSuccess()) {
    TAV_LOG_ERROR(ALLOCATION_TAG, "Endpoint resolution failed: %%s", endpoint.GetError().GetMessage().c_str());
    return {};
  }
  endpoint.GetResult().SetQueryString("?" + requestToConvert.SerializePayload());
  return GeneratePresignedUrl(endpoint.GetResult().GetURI(), Tav::Http::HttpMethod::HTTP_GET, region, 3600);
}

""" % cls)


Generator = Gen
