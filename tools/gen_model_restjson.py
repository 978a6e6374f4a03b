#!/usr/bin/env python3
"""The REST-JSON flavour of gen_model.py: services whose operations are HTTP calls on a path of
their own, with JSON bodies and replies ("protocol rest-json" in the table's service block).

gen_model.py loads this module for such a table; the table format is the one of tools/README.md
("Service model tables") with these additions:

    operation Name [option...]       options of the operation:
        client                       the client has a member function for it (an operation without
                                     it is in the model only: request, result, outcome)
        method=GET                   HTTP method (default POST)
        path=/a/b                    request path (default "/" + operation name)
        host-prefix=query-           put in front of the endpoint's host before sending
        streamed                     the reply body is handed to the result unparsed (the result
                                     block must be empty)
        sensitive                    request and reply bodies are never traced (the mark every
                                     flavour shares: see gen_model.py)
        unsigned                     sent without a signature
        signing-name=name            signed under this service name instead of the client's
        query=name=value             a fixed query string on the request
        no-result                    the outcome holds Tav::NoResult (the result block must be empty)
        checked                      the request passes the service's hand-written
                                     CheckRequest(request, error) (declared in the header that the
                                     service setting "checks-header" names) before its endpoint is
                                     resolved
    Key type [option...]             field options (request fields and shape fields):
        json=name                    JSON member name when it is not Key
        query=name                   a request field sent as a query parameter
        header=name                  a request field sent as a header
        required                     a request field whose absence refuses the call before sending
                                     (code 9, "Missing required field [Key]"), in field order
    types:
        timestamp-text               a date read from a JSON string (RFC 822, ISO 8601, basic ISO)
        map<Enum,map<string>>        keyed by an enumeration, each value a map of strings
    enumeration members:             a trailing "_" is not part of the wire name (DELETE_ is
                                     "DELETE")
    service settings:                a value may hold blanks ("client-name Portico OIDC")

The client's source is split as gen_model.py splits every client's (the constructors and the first
operations in <service>_client.cc, the next ones in <service>_client_operations_<n>.cc). A streamed
result hands its body out through GetBody() (const and not) and never copies it.

It checks its additions like gen_model.py checks the rest, as hooks of gen_model.Parser: unknown
options, malformed values, options on the wrong kind of block and unknown enumerations are errors
with the line number.
"""
import re

import gen_model as base
from gen_model import TableError, member_var

OP_FLAGS = {"client", "streamed", "sensitive", "unsigned", "no-result", "checked"}
OP_VALUES = {"method", "path", "host-prefix", "signing-name", "query"}
FIELD_VALUES = {"json", "query", "header"}
FIELD_FLAGS = {"required"}
METHODS = {"GET": "HTTP_GET", "POST": "HTTP_POST", "PUT": "HTTP_PUT", "DELETE": "HTTP_DELETE",
           "HEAD": "HTTP_HEAD", "PATCH": "HTTP_PATCH"}


def wire_name(member):
    return member[:-1] if member.endswith("_") else member


def ext(fl):
    return getattr(fl, "ext", {})


def parse(path):
    return Parser(path).parse_file()


class Parser(base.Parser):
    """gen_model.py's reader with the REST-JSON additions: operation options (kept in the model's
    op_options), field types and options (kept in each field's `ext`) and blanks in any service
    setting's value."""

    def new_model(self):
        model = base.Model()
        model.op_options = {}
        return model

    def blanks_allowed(self, name):
        return True

    def enum_wire_names(self, shape):
        for m in shape.members:
            if m not in shape.wire and wire_name(m) != m:
                shape.wire[m] = wire_name(m)

    def read_operation(self, words):
        if len(words) < 2:
            base.Parser.read_operation(self, words)  # refuses the line
        options = {}
        for opt in words[2:]:
            name, eq, value = opt.partition("=")
            if not eq and name in OP_FLAGS:
                options[name] = True
            elif eq and name in OP_VALUES and value:
                options[name] = value
            else:
                self.fail("unknown operation option %r" % opt)
        if "method" in options and options["method"] not in METHODS:
            self.fail("unknown method %s" % options["method"])
        if "path" in options and not re.fullmatch(r"(/[A-Za-z0-9_.~-]+)+/?", options["path"]):
            self.fail("a path is '/' and segments of letters, digits, '_', '.', '~' and '-'")
        if "host-prefix" in options and not re.fullmatch(r"[a-z0-9-]+\.?", options["host-prefix"]):
            self.fail("a host prefix is lower-case letters, digits and '-'")
        if "query" in options and not re.fullmatch(r"[A-Za-z0-9_.~-]+=[A-Za-z0-9_.~-]*", options["query"]):
            self.fail("a fixed query is name=value of unreserved characters")
        # An operation without a result still has an (empty) result block: its outcome is chosen by
        # the no-result option, not by the model.
        self.new_operation(words[1], False, bool(options.get("sensitive")))
        self.model.op_options[words[1]] = options

    def new_field(self, key, type_text, options):
        info = {}
        base_type = type_text
        if type_text == "timestamp-text":
            base_type = "timestamp"
            info["text"] = True
        m = re.fullmatch(r"map<(\w+),map<string>>", type_text)
        if m:
            base_type = "map<string>"
            info["enum-map"] = m.group(1)
        keep = []
        for opt in options:
            name, eq, value = opt.partition("=")
            if opt == "token":
                keep.append(opt)
            elif not eq and name in FIELD_FLAGS:
                info[name] = True
            elif eq and name in FIELD_VALUES and value:
                info[name] = value
            else:
                self.fail("unknown field option %r" % opt)
        if sum(1 for k in ("json", "query", "header") if k in info) > 1:
            self.fail("a field travels in one place: json=, query= or header=")
        field = base.Parser.new_field(self, key, base_type, keep)
        field.ext = info
        return field

    def check(self):
        base.Parser.check(self)
        model, path = self.model, self.path
        for name, req, res in model.operations:
            options = model.op_options[name]
            if (options.get("streamed") or options.get("no-result")) and res.fields:
                raise TableError("%s:%d: the result of a streamed or no-result operation holds no fields"
                                 % (path, res.line))
            if options.get("checked") and "checks-header" not in model.service:
                raise TableError("%s:%d: a checked operation needs the service setting checks-header"
                                 % (path, req.line))
            for fl in res.fields:
                if "query" in ext(fl) or "header" in ext(fl) or "enum-map" in ext(fl) or "required" in ext(fl):
                    raise TableError("%s:%d: results are read from the JSON body only" % (path, fl.line))
        for shape in model.structures.values():
            for fl in shape.fields:
                if "query" in ext(fl) or "header" in ext(fl) or "enum-map" in ext(fl) or "required" in ext(fl):
                    raise TableError("%s:%d: structures are JSON objects only" % (path, fl.line))
        for _, req, _ in model.operations:
            for fl in req.fields:
                if "enum-map" in ext(fl) and fl.ext["enum-map"] not in model.enums:
                    raise TableError("%s:%d: unknown enumeration %s" % (path, fl.line, fl.ext["enum-map"]))
                if fl.container and ("query" in ext(fl) or "header" in ext(fl)):
                    raise TableError("%s:%d: only single values travel in the query or a header" % (path, fl.line))


class Generator(base.Gen):
    # ---- types and accessors
    def cpp_type(self, fl):
        if "enum-map" in ext(fl):
            return "std::map<%s, std::map<std::string, std::string>>" % ext(fl)["enum-map"]
        return base.Gen.cpp_type(self, fl)

    def adders(self, cls, fl, setflag):
        if "enum-map" in ext(fl):
            mv = member_var(fl.key)
            return ["  %s& Add%s(%s key, const std::map<std::string, std::string>& value) { %s%s[key] = value; "
                    "return *this; }" % (cls, fl.key, ext(fl)["enum-map"], setflag, mv)]
        return base.Gen.adders(self, cls, fl, setflag)

    def json_key(self, fl):
        return ext(fl).get("json", fl.key)

    def in_body(self, fl):
        return "query" not in ext(fl) and "header" not in ext(fl)

    # ---- writers and readers
    def write_field(self, fl, ind="  "):
        info = ext(fl)
        mv = member_var(fl.key)
        if "enum-map" in info:
            enum = info["enum-map"]
            name = mv[2:]
            return ["%sTav::Utils::Json::JsonValue %sMap;" % (ind, name),
                    "%sfor (const auto& entry : %s) {" % (ind, mv),
                    "%s  Tav::Utils::Json::JsonValue inner;" % ind,
                    "%s  for (const auto& pair : entry.second) inner.WithString(pair.first, pair.second);" % ind,
                    "%s  %sMap.WithObject(%sMapper::GetNameFor%s(entry.first), std::move(inner));"
                    % (ind, name, enum, enum),
                    "%s}" % ind,
                    '%spayload.WithObject("%s", std::move(%sMap));' % (ind, self.json_key(fl), name)]
        if info.get("text"):
            return ['%spayload.WithString("%s", %s.ToGmtString(Tav::Utils::DateFormat::ISO_8601));'
                    % (ind, self.json_key(fl), mv)]
        return base.Gen.write_field(self, fl, ind)

    def read_field(self, fl, key_expr, flags, ind):
        if not ext(fl).get("text"):
            return base.Gen.read_field(self, fl, key_expr, flags, ind)
        mv = member_var(fl.key)
        lines = ["%s%s = Tav::Utils::DateTime(jsonValue.GetString(%s), Tav::Utils::DateFormat::AUTO_DETECT);"
                 % (ind, mv, key_expr)]
        if flags:
            lines.append("%s%sHasBeenSet = true;" % (ind, mv))
        return lines

    RESULT_REPLACES_LISTS = True

    # ---- the request base and the requests
    def request_base_comment(self):
        return "// Base of every request of the service.\n"

    def request_specific_headers(self):
        return ("  // The operation's own headers: none unless its fields travel in headers.\n"
                "  virtual Tav::Http::HeaderValueCollection GetRequestSpecificHeaders() const { return {}; }\n")

    def content_type(self):
        value = self.m.service.get("content-type")
        return '"%s"' % value if value else "Tav::JSON_CONTENT_TYPE"

    def request_includes(self, r):
        incs = ["<map>", "<string>", "<utility>", "<vector>",
                "<tav/%s/%s_request.h>" % (self.svc_lower, self.svc_lower),
                "<%s>" % base.CORE_INCLUDES["json"], "<%s>" % base.CORE_INCLUDES["date_time"]]
        incs += ["<%s>" % self.header_path(d) for d in self.deps_of(r)]
        for fl in r.fields:
            if "enum-map" in ext(fl) and "<%s>" % self.header_path(ext(fl)["enum-map"]) not in incs:
                incs.append("<%s>" % self.header_path(ext(fl)["enum-map"]))
        return incs + self.kind_includes(r)

    def request_declarations(self, r):
        out = ["  std::string SerializePayload() const override;"]
        if any("query" in ext(fl) for fl in r.fields):
            out.append("  void AddQueryStringParameters(Tav::Http::URI& uri) const override;")
        if any("header" in ext(fl) for fl in r.fields):
            out.append("  Tav::Http::HeaderValueCollection GetRequestSpecificHeaders() const override;")
        return out

    def request_source(self, r):
        out = self.request_constructor(r)
        body_fields = [fl for fl in r.fields if self.in_body(fl)]
        out += ["", "std::string %s::SerializePayload() const {" % r.name]
        if body_fields or not r.fields:
            out.append("  Tav::Utils::Json::JsonValue payload;")
            for fl in body_fields:
                out.append("  if (%sHasBeenSet) {" % member_var(fl.key))
                out += self.write_field(fl, "    ")
                out.append("  }")
            out.append("  return payload.View().WriteReadable();")
        else:
            out.append("  return {};")
        out.append("}")
        query = [fl for fl in r.fields if "query" in ext(fl)]
        if query:
            out += ["", "void %s::AddQueryStringParameters(Tav::Http::URI& uri) const {" % r.name]
            for fl in query:
                out.append("  if (%sHasBeenSet) uri.AddQueryStringParameter(\"%s\", %s);"
                           % (member_var(fl.key), ext(fl)["query"], self.text_of(fl)))
            out.append("}")
        headers = [fl for fl in r.fields if "header" in ext(fl)]
        if headers:
            out += ["", "Tav::Http::HeaderValueCollection %s::GetRequestSpecificHeaders() const {" % r.name,
                    "  Tav::Http::HeaderValueCollection headers;"]
            for fl in headers:
                out.append("  if (%sHasBeenSet) headers.emplace(\"%s\", %s);"
                           % (member_var(fl.key), ext(fl)["header"], self.text_of(fl)))
            out += ["  return headers;", "}"]
        return "\n".join(out)

    def text_of(self, fl):
        """The text of a single-valued field for a query parameter or a header."""
        mv = member_var(fl.key)
        if fl.elem == "string":
            return mv
        if fl.elem in ("int32", "int64"):
            return "std::to_string(%s)" % mv
        if fl.elem == "bool":
            return '(%s ? "true" : "false")' % mv
        if fl.elem == "timestamp":
            return "%s.ToGmtString(Tav::Utils::DateFormat::ISO_8601)" % mv
        if self.m.kind_of(fl.elem) == "enum":
            return "%sMapper::GetNameFor%s(%s)" % (fl.elem, fl.elem, mv)
        raise TableError("%s cannot travel as text" % fl.key)

    # ---- results
    def result_header(self, r):
        if not self.m.op_options[r.operation].get("streamed"):
            return base.Gen.result_header(self, r)
        path = self.header_path(r.name)
        src = "Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>"
        incs = ["<string>", "<utility>", "<%s>" % base.CORE_INCLUDES["result"],
                "<tav/core/utils/stream/response_stream.h>"]
        body = ["// The reply body, unread, for the caller to read; moves, never copies.",
                "class %s {" % r.name, " public:",
                "  %s() = default;" % r.name,
                "  %s(%s&& result);" % (r.name, src),
                "  %s& operator=(%s&& result);" % (r.name, src),
                "  %s(%s&& other) noexcept;" % (r.name, r.name),
                "  %s& operator=(%s&& other) noexcept;" % (r.name, r.name),
                "  %s(const %s&) = delete;" % (r.name, r.name),
                "  %s& operator=(const %s&) = delete;" % (r.name, r.name), "",
                "  Tav::Utils::Stream::ResponseStream& GetBody() { return m_body; }",
                "  const Tav::Utils::Stream::ResponseStream& GetBody() const { return m_body; }",
                "  const std::string& GetRequestId() const { return m_requestId; }", "",
                " private:",
                "  Tav::Utils::Stream::ResponseStream m_body;",
                "  std::string m_requestId;",
                "};"]
        return self.model_header(self.guard(path), self.banner("Result of the %s operation." % r.operation),
                                 incs, body)

    def result_source(self, r):
        if self.no_result(r.operation):
            return "// %s: the outcome holds Tav::NoResult." % r.operation
        if not self.m.op_options[r.operation].get("streamed"):
            return base.Gen.result_source(self, r)
        src = "Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>"
        n = r.name
        return "\n".join(
            ["%s::%s(%s&& result) { *this = std::move(result); }" % (n, n, src), "",
             "%s& %s::operator=(%s&& result) {" % (n, n, src),
             "  m_body = result.TakeOwnershipOfPayload();",
             "  const auto& headers = result.GetHeaderValueCollection();",
             "  const auto requestId = headers.find(\"%s\");" % self.m.service["request-id-header"],
             "  if (requestId != headers.end()) m_requestId = requestId->second;",
             "  return *this;", "}", "",
             "%s::%s(%s&& other) noexcept { *this = std::move(other); }" % (n, n, n), "",
             "%s& %s::operator=(%s&& other) noexcept {" % (n, n, n),
             "  if (this == &other) return *this;",
             "  m_body = std::move(other.m_body);",
             "  m_requestId = std::move(other.m_requestId);",
             "  other.m_requestId.clear();",
             "  return *this;", "}"])

    # ---- operations whose outcome holds no result
    def no_result(self, op):
        return self.m.op_options[op].get("no-result", False)

    def has_result_class(self, op, res):
        return not self.no_result(op)

    def outcomes_includes(self):
        includes = base.Gen.outcomes_includes(self)
        if any(self.no_result(op) for op, _, _ in self.m.operations):
            includes.insert(0, "tav/core/tav_service_result.h")
        return includes

    # ---- the client: only the operations marked "client", each on its own path
    def client_operations(self):
        return [o for o in self.m.operations if self.m.op_options[o[0]].get("client")]

    def client_call_description(self):
        return "each an HTTP call on the operation's\n// own path through the SDK's request pipeline."

    def client_extra_includes(self):
        if "checks-header" in self.m.service:
            return [self.m.service["checks-header"]]
        return []

    BLANK_LINES_BEFORE_OPERATIONS = 2

    def operation_source(self, op):
        options = self.m.op_options[op]
        cls = self.m.service["client-class"]
        method = "Tav::Http::HttpMethod::%s" % METHODS[options.get("method", "POST")]
        path = options.get("path", "/" + op)
        signer = "Tav::Auth::NULL_SIGNER" if options.get("unsigned") else "Tav::Auth::SIGV4_SIGNER"
        service_override = '"%s"' % options["signing-name"] if "signing-name" in options else "nullptr"
        send = "MakeRequestWithUnparsedResponse" if options.get("streamed") else "MakeRequest"
        outcome = "Model::%sOutcome" % op
        error = "%sError" % self.svc
        core = "Tav::Client::TAVError<Tav::Client::CoreErrors>"
        request = next(req for name, req, _ in self.m.operations if name == op)
        required = [fl.key for fl in request.fields if ext(fl).get("required")]
        lines = ["%s %s::%s(const Model::%sRequest& request) const {" % (outcome, cls, op, op),
                 "  return RunOperation<%s>(" % outcome,
                 "      \"%s\", GetServiceClientName(), GetTelemetryProvider(), m_endpointProvider, request," % op]
        if required:
            lines.append("      [&](%s& failure) {" % outcome)
            for key in required:
                lines += ["        if (!request.%sHasBeenSet()) {" % key,
                          "          TAV_LOG_ERROR(\"%s\", \"Required field: %s, is not set\");" % (op, key),
                          "          failure = %s(%s(%s(Tav::Client::CoreErrors::MISSING_PARAMETER, \"MISSING_PARAMETER\","
                          % (outcome, error, core),
                          "                                               \"Missing required field [%s]\", false)));" % key,
                          "          return false;",
                          "        }"]
            lines += ["        return true;", "      },"]
        else:
            lines.append("      NoRequestCheck(),")
        if options.get("checked"):
            lines += ["      [&](%s& failure) {" % outcome,
                      "        %s error;" % core,
                      "        if (CheckRequest(request, error)) return true;",
                      "        failure = %s(%s(std::move(error)));" % (outcome, error),
                      "        return false;",
                      "      },"]
        lines += ["      [&](const Tav::Endpoint::TAVEndpoint& resolved) {",
                  "        Tav::Endpoint::TAVEndpoint endpoint = resolved;"]
        if "host-prefix" in options:
            lines += ["        if (auto failed = endpoint.AddPrefixIfMissing(\"%s\")) {" % options["host-prefix"],
                      "          TAV_LOG_ERROR(SERVICE_NAME, \"%s\", failed->GetMessage().c_str());",
                      "          return Model::%sOutcome(%sError(std::move(*failed)));" % (op, self.svc),
                      "        }"]
        lines += ["        Tav::Http::URI uri = endpoint.GetURI();",
                  "        uri.AddPathSegments(\"%s\");" % path,
                  "        endpoint.SetURI(uri);"]
        if "query" in options:
            lines.append("        endpoint.SetQueryString(\"?%s\");" % options["query"])
        lines += [
                  "        return Model::%sOutcome(%s(request, endpoint, %s, %s, nullptr, %s));"
                  % (op, send, method, signer, service_override),
                  "      });", "}", ""]
        return "\n".join(lines)
