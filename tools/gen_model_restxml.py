"""REST-XML flavour of the model generator (tools/gen_model.py): services whose requests bind their
members to the URI path and query string, to headers and to an XML body, and whose results read
response headers and XML documents (or take the body stream over).

gen_model.py reads a table whose service block says `protocol rest-xml` through `parse` and `Generator`,
which extend gen_model.Parser and gen_model.Gen. The table syntax is that of gen_model.py with the
additions described in tools/README.md ("REST-XML models"). The table is checked before anything is written: unknown types and options, bindings
that do not fit a field's type, duplicate names and wire names, and references to unknown shapes
are errors reported with the line number.

Output, relative to the output folder:
    include/tav/<service>/<service>_request.h       the request base (common headers)
    include/tav/<service>/<service>_errors.h         the service's errors and their name mapper
    include/tav/<service>/<service>_error_marshaller.h
    include/tav/<service>/<service>_operations.h     method, path and sub-resource of each operation
    include/tav/<service>/model/<shape>.h            one header per enumeration, shape, request, result
    include/tav/<service>/model/model.h              every model header at once
    source/<service>_model_xml.h / .cc               the XML and header helpers the model uses
    source/<service>_model_enums.cc                  enumeration mappers
    source/<service>_model_<kind>_<n>.cc             shapes, requests and results, a few dozen per file
    source/<service>_errors.cc                       error mapper and marshaller name lookup
With `operations-table <area>/<name>.tsv` in the service block (a table under tools/tables/, checked
against the model row by row), also the client's operations from that table:
    include/tav/<service>/<service>_client_operations.h   outcomes, handlers, member declarations
    source/<service>_client_operations_<n>.cc             the operations the table marks "generated"
"""
import os
import re

import gen_model as gm
from gen_model import TableError, member_var

PER_FILE = 48
XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance"
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")

# Options a field may carry, per block kind; "=" marks options that take a value (name:value).
FIELD_OPTIONS = {
    "structure": {"xml=", "wrap=", "attribute=", "self"},
    "request": {"header=", "header-prefix=", "query=", "endpoint=", "payload", "body", "xml=", "iso8601",
                "encoded-path"},
    "result": {"header=", "header-prefix=", "xml=", "wrap=", "root", "raw", "iso8601"},
}
REQUEST_OPTIONS = {"streaming", "checksum", "embedded-error", "unsigned-body", "chunked", "always-body",
                   "static=", "body=", "validate-checksum=", "response-checksums=", "event-stream="}
RESULT_OPTIONS = {"no-request-id"}
METHODS = {"GET", "PUT", "POST", "DELETE", "HEAD", "PATCH"}


class RxModel(gm.Model):
    def kind_of(self, type_name):
        if type_name == "stream":
            return "stream"
        return gm.Model.kind_of(self, type_name)


def split_options(words, allowed, fail, what):
    options = {}
    for word in words:
        name, sep, value = word.partition(":")
        key = name + ("=" if sep else "")
        if key not in allowed:
            fail("unknown %s option %r" % (what, word))
        if name in options:
            fail("%s option %r given twice" % (what, name))
        if sep and not value:
            fail("%s option %r needs a value" % (what, name))
        options[name] = value if sep else True
    return options


def parse(path):
    return Parser(path).parse_file()


class Parser(gm.Parser):
    """gen_model.py's reader with the REST-XML syntax: enumerations with wire names, their own mapper
    and an unknown member; an `http` line in each operation, whose request and result blocks are
    both optional and take options; field options per block kind (FIELD_OPTIONS)."""

    STRUCTURE_OPTIONS = ("xsi-type",)
    OPERATION_OPTIONS = ("sensitive",)
    FIELD_FORM = "a field is 'Key type [options]'"
    REQUIRED_SETTINGS = gm.Parser.REQUIRED_SETTINGS + ("xml-namespace",)

    def new_model(self):
        model = RxModel()
        model.http = {}
        return model

    def blanks_allowed(self, name):
        return False

    def read_enum(self, words):
        if len(words) < 3:
            self.fail("an enumeration needs a name and at least one member")
        name = words[1]
        self.declare(name)
        shape = gm.Shape("enum", name, self.line)
        shape.wire, shape.mapper, shape.unknown = {}, None, None
        for word in words[2:]:
            if word.startswith("mapper:"):
                shape.mapper = word[7:]
                continue
            if word.startswith("unknown:"):
                ident, _, wire = word[8:].partition("=")
                shape.unknown = (ident, wire or ident)
                continue
            ident, eq, wire = word.partition("=")
            if not IDENT.fullmatch(ident) or ident == "NOT_SET" or (eq and not wire):
                self.fail("enumeration member %r is not IDENTIFIER or IDENTIFIER=wire-name" % word)
            if ident in shape.members:
                self.fail("enumeration %s repeats the member %s" % (name, ident))
            shape.members.append(ident)
            shape.wire[ident] = wire if eq else ident
        wires = [shape.wire[m] for m in shape.members]
        if len(set(wires)) != len(wires):
            self.fail("enumeration %s repeats a wire name" % name)
        if not shape.members:
            self.fail("an enumeration needs at least one member")
        self.model.enums[name] = shape

    def read_error(self, words):
        gm.Parser.read_error(self, words)
        error = self.model.errors[-1]
        if any(e[0] == error[0] or e[2] == error[2] for e in self.model.errors[:-1]):
            self.fail("error %s or its number is declared twice" % error[0])

    def read_operation_line(self, words):
        if words[0] == "http":
            if len(words) != 3 or words[1] not in METHODS or not words[2].startswith("/"):
                self.fail("an http line is 'http METHOD /[{Key}|Segment][?sub-resource]'")
            target, _, sub = words[2].partition("?")
            if target not in ("/", "/{Key}") and not re.fullmatch(r"/[A-Za-z0-9._-]+", target):
                self.fail("the path is / (the bucket), /{Key} (an object) or one fixed segment")
            self.model.http[self.op[0]] = (words[1], target, sub)
            self.current = None
            return
        if words[0] not in ("request", "result"):
            self.fail("an operation holds an 'http' line, a 'request' and a 'result' block")
        kind = words[0]
        shape = self.open_block(kind)
        shape.opt = split_options(words[1:], REQUEST_OPTIONS if kind == "request" else RESULT_OPTIONS,
                                  self.fail, kind)

    def end_operation(self, at_end):
        op, model = self.op, self.model
        number = self.line_count if at_end else self.line
        if op[1] is None and op[2] is None:
            raise TableError("%s:%d: operation %s has neither a request nor a result" % (self.path, number, op[0]))
        if op[0] not in model.http:
            raise TableError("%s:%d: operation %s has no 'http' line" % (self.path, number, op[0]))
        if op[0] in model.sensitive and op[1] is None:
            raise TableError("%s:%d: sensitive operation %s needs a request block" % (self.path, number, op[0]))

    def new_field(self, key, type_text, options):
        field = gm.Field(key, type_text, set(), self.line)
        field.opt = split_options(options, FIELD_OPTIONS[self.current.kind], self.fail, "field")
        return field

    def check(self):
        self.check_settings()
        check(self.model, self.path)


def check(model, path):
    """Types resolve and every binding fits its field."""
    def fail(fl, message):
        raise TableError("%s:%d: %s" % (path, fl.line, message))

    shapes = list(model.structures.values()) + [s for o in model.operations for s in o[1:] if s is not None]
    for shape in shapes:
        for fl in shape.fields:
            kind = model.kind_of(fl.elem)
            if kind is None or (fl.container is None and not re.fullmatch(r"\w+", fl.type_text)):
                fail(fl, "unknown type %s" % fl.type_text)
            if model.enums.get(fl.elem) is not None and model.enums[fl.elem].unknown:
                fail(fl, "%s is an event-kind enumeration and cannot be a field" % fl.elem)
            o = fl.opt
            if fl.container == "map" and not (shape.kind != "structure" and "header-prefix" in o
                                                and fl.elem == "string"):
                fail(fl, "a map<string> is only a request's or result's header-prefix field")
            if "header-prefix" in o and fl.container != "map":
                fail(fl, "header-prefix binds a map<string>")
            if kind == "stream" and (shape.kind != "result" or o):
                fail(fl, "a stream is a result's body, without options")
            if "wrap" in o and fl.container != "list":
                fail(fl, "wrap is for lists")
            if "attribute" in o and (fl.container or kind not in ("scalar", "enum")):
                fail(fl, "an attribute holds a scalar or an enumeration")
            if "self" in o and (fl.container or kind != "structure"):
                fail(fl, "self reads a nested shape from the element itself")
            if ("payload" in o or "root" in o) and (fl.container or kind not in ("structure", "enum")):
                fail(fl, "payload and root bind a shape")
            if "root" in o and kind == "enum" and "raw" not in o:
                fail(fl, "an enumeration read from the root is read raw")
            if "iso8601" in o and (fl.elem != "timestamp" or "header" not in o):
                fail(fl, "iso8601 marks a timestamp header")
            if "encoded-path" in o and (fl.elem != "string" or "header" not in o):
                fail(fl, "encoded-path marks a text header")
            if shape.kind == "request":
                if "endpoint" in o and (fl.elem != "string" or fl.container):
                    fail(fl, "endpoint parameters come from text fields")
                if ("header" in o or "query" in o) and kind == "structure":
                    fail(fl, "a shape goes to the body")
                if fl.container == "list" and ("query" in o or "body" in o or kind == "structure"):
                    fail(fl, "a request's list is a header list of texts or enumeration values")
                if "body" in o and "body" not in shape.opt:
                    fail(fl, "a body field needs the request option body:Root")
                if "payload" in o and "body" not in shape.opt:
                    fail(fl, "a payload field needs the request option body:Root")
            if shape.kind == "result" and kind == "structure" and "header" in o:
                fail(fl, "a shape is read from the body")
        if shape.kind == "request":
            payloads = [fl for fl in shape.fields if "payload" in fl.opt]
            bodies = [fl for fl in shape.fields if "body" in fl.opt]
            if len(payloads) > 1 or (payloads and bodies):
                raise TableError("%s:%d: a request has one payload shape or body fields" % (path, shape.line))
            if "body" in shape.opt and not (payloads or bodies):
                raise TableError("%s:%d: body:Root without a payload or body field" % (path, shape.line))
            if "checksum" in shape.opt and not any(fl.key == "ChecksumAlgorithm" for fl in shape.fields):
                raise TableError("%s:%d: checksum needs a ChecksumAlgorithm field" % (path, shape.line))
            if "validate-checksum" in shape.opt:
                name, _, value = shape.opt["validate-checksum"].partition("=")
                fl = next((f for f in shape.fields if f.key == name), None)
                if fl is None or model.kind_of(fl.elem) != "enum" or value not in model.enums[fl.elem].members:
                    raise TableError("%s:%d: validate-checksum is Field=MEMBER of an enumeration field"
                                     % (path, shape.line))
        if shape.kind == "result":
            streams = [fl for fl in shape.fields if fl.elem == "stream"]
            if len(streams) > 1:
                raise TableError("%s:%d: a result has at most one stream" % (path, shape.line))



# ---- the client's operations, from the operation table ---------------------------------------------
# A service block may name `operations-table <area>/<name>.tsv` (under tools/tables/). Every row names one
# operation of the model and what its call does with the resolved endpoint: the required fields in the
# order they are tested, the method, the key path, the sub-resource query, the "bucketName" parameter for
# the signer, the express checksum rule, how the reply is taken and what the result is. The generator
# checks every row against the model (the operation, its http line, its fields and options) and writes:
#   include/tav/<service>/<service>_client_operations.h   outcome types, handlers and the declarations
#   source/<service>_client_operations_<n>.cc             the "generated" rows, a few per source
# Rows marked "hand" are declared from the table and written by hand beside the client.

OPS_COLUMNS = ["operation", "required", "method", "path", "sub_resource", "bucket_name", "checksum", "send",
               "result", "code", "forms"]
OPS_SENDS = {"xml", "stream", "event-stream", "xml-without-request"}
OPS_RESULTS = {"xml", "stream", "none"}
OPS_CHECKSUMS = {"none", "express", "express-part"}
OPS_PER_SOURCE = 12


class OperationRow:
    pass


def read_operations_table(model, table_path):
    rel = model.service["operations-table"]
    tools = os.path.dirname(os.path.dirname(os.path.abspath(table_path)))
    path = os.path.join(tools, "tables", rel)
    shown = "tools/tables/" + rel
    rows = []
    header = None
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise TableError("%s: cannot be read (%s)" % (shown, e))
    ops = {o[0]: o for o in model.operations}
    for number, raw in enumerate(lines, 1):
        if not raw.strip() or raw.startswith("#"):
            continue

        def fail(message):
            raise TableError("%s:%d: %s" % (shown, number, message))

        cells = raw.split("\t")
        if header is None:
            if cells != OPS_COLUMNS:
                fail("the header names the columns %s" % " ".join(OPS_COLUMNS))
            header = cells
            continue
        if len(cells) != len(OPS_COLUMNS):
            fail("a row has %d fields, not %d" % (len(cells), len(OPS_COLUMNS)))
        row = OperationRow()
        for name, value in zip(OPS_COLUMNS, cells):
            setattr(row, name, value)
        row.line = number
        if row.operation not in ops:
            fail("%s is no operation of the model" % row.operation)
        if any(r.operation == row.operation for r in rows):
            fail("%s has two rows" % row.operation)
        _, request, result = ops[row.operation]
        row.request, row.result_shape = request, result
        method, target, sub = model.http[row.operation]
        path_of = {"bucket": "/", "key": "/{Key}"}.get(row.path, row.path)
        if row.method != method or path_of != target:
            fail("method and path %s %s disagree with the model's http line %s %s"
                 % (row.method, row.path, method, target))
        if row.sub_resource != ("?" + sub if sub else ""):
            fail("sub-resource %r disagrees with the model's http line (%r)" % (row.sub_resource, "?" + sub))
        if row.sub_resource and not re.fullmatch(r"\?[A-Za-z0-9=&._-]+", row.sub_resource):
            fail("a sub-resource is '?' and a literal query")
        row.required = [f for f in row.required.split(",") if f]
        fields = {fl.key: fl for fl in request.fields} if request is not None else {}
        for key in row.required:
            if key not in fields:
                fail("required field %s is no field of %sRequest" % (key, row.operation))
        if len(set(row.required)) != len(row.required):
            fail("a required field is named twice")
        if row.bucket_name not in ("true", "false"):
            fail("bucket_name is true or false")
        row.bucket_name = row.bucket_name == "true"
        if row.bucket_name and "Bucket" not in fields:
            fail("bucket_name needs a Bucket field")
        if row.path == "key" and "Key" not in fields:
            fail("a key path needs a Key field")
        if row.checksum not in OPS_CHECKSUMS:
            fail("checksum is one of %s" % ", ".join(sorted(OPS_CHECKSUMS)))
        if row.checksum != "none" and (request is None or "checksum" not in request.opt or not row.bucket_name):
            fail("a checksum rule needs a request with the 'checksum' option and the bucketName parameter")
        if row.send not in OPS_SENDS:
            fail("send is one of %s" % ", ".join(sorted(OPS_SENDS)))
        if (row.send == "xml-without-request") != (request is None):
            fail("xml-without-request is the send of an operation without a request, and only of it")
        if (row.send == "event-stream") != (request is not None and "event-stream" in request.opt):
            fail("event-stream is the send of a request with the event-stream option, and only of it")
        if row.result not in OPS_RESULTS:
            fail("result is one of %s" % ", ".join(sorted(OPS_RESULTS)))
        streamed = result is not None and any(fl.elem == "stream" for fl in result.fields)
        if (row.result == "none") != (result is None):
            fail("result none is for an operation without a result block, and only for it")
        if (row.result == "stream") != streamed or (row.send == "stream") != streamed:
            fail("a result with a body stream is sent and read as 'stream', and only such a result")
        if row.code not in ("generated", "hand"):
            fail("code is generated or hand")
        if row.code == "generated" and (row.path not in ("bucket", "key") or row.send == "xml-without-request"):
            fail("the template appends a key or nothing and sends a request object: write this row by hand")
        if row.forms not in ("", "callable"):
            fail("forms is empty or callable")
        if row.forms and (row.send in ("event-stream", "xml-without-request")):
            fail("the callable forms copy a request")
        rows.append(row)
    if header is None:
        raise TableError("%s: no header line" % shown)
    return rows


class ClientOperations:
    """The operation table's files; mixed into the REST-XML generator."""

    def op_rows(self):
        if not hasattr(self, "_op_rows"):
            self._op_rows = read_operations_table(self.m, self.table_path)
        return self._op_rows

    def op_outcome(self, row):
        return "Model::%sOutcome" % row.operation

    def op_declaration(self, row, qualified=False):
        cls = "CaskClient::" if qualified else ""
        name = "%s%s" % ("%sClient::" % self.svc if qualified else "", row.operation)
        if row.send == "xml-without-request":
            args = ""
        elif row.send == "event-stream":
            args = "Model::%sRequest& request" % row.operation
        else:
            args = "const Model::%sRequest& request" % row.operation
        del cls
        return "%s %s(%s) const" % (self.op_outcome(row), name, args)

    def client_operations_header(self):
        path = "tav/%s/%s_client_operations.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        rows = self.op_rows()
        includes = ["future", "functional", "memory"]
        headers = ["tav/core/tav_service_result.h",
                   "tav/core/utils/outcome.h", "tav/%s/%s_errors.h" % (self.svc_lower, self.svc_lower)]
        for row in rows:
            if row.request is not None:
                headers.append(self.header_path(row.request.name))
            if row.result_shape is not None:
                headers.append(self.header_path(row.result_shape.name))
        out = [self.banner("The %s client's operations, from the operation table tools/tables/%s."
                           % (self.svc, self.m.service["operations-table"])).rstrip("\n"),
               "#ifndef %s" % g, "#define %s" % g, ""]
        out += ["#include <%s>" % h for h in includes] + [""]
        out += ["#include <%s>" % h for h in headers] + [""]
        out.append(self.ns_open(False))
        out.append("namespace Model {")
        for row in rows:
            res = "Tav::NoResult" if row.result == "none" else "%sResult" % row.operation
            out.append("using %sOutcome = Tav::Utils::Outcome<%s, %sError>;" % (row.operation, res, self.svc))
            if row.forms:
                out.append("using %sOutcomeCallable = std::future<%sOutcome>;" % (row.operation, row.operation))
        out += ["}  // namespace Model", "", "class %sClient;" % self.svc]
        for row in rows:
            if row.forms:
                out.append("using %sResponseReceivedHandler = std::function<void(const %sClient*, const Model::%sRequest&, "
                           "Model::%sOutcome, const std::shared_ptr<const Tav::Client::AsyncCallerContext>&)>;"
                           % (row.operation, self.svc, row.operation, row.operation))
        out.append("")
        out.append(self.ns_close(False))
        out.append("")
        out.append("// The operations as members of the client, in the table's order (the order of its virtual")
        out.append("// operations); the Callable and Async forms follow their operation.")
        decl = []
        for row in rows:
            decl.append("  virtual %s;" % self.op_declaration(row))
            if row.forms:
                decl.append("  virtual Model::%sOutcomeCallable %sCallable(const Model::%sRequest& request) const;"
                            % (row.operation, row.operation, row.operation))
                decl.append("  virtual void %sAsync(const Model::%sRequest& request, const %sResponseReceivedHandler& "
                            "handler, const std::shared_ptr<const Tav::Client::AsyncCallerContext>& context = nullptr) "
                            "const;" % (row.operation, row.operation, row.operation))
        out.append("#define %s_CLIENT_OPERATION_DECLARATIONS \\" % self.svc.upper())
        out.append(" \\\n".join(decl))
        out.append("")
        out.append("// Every operation that takes a request, as X(Name): for code and tests that treat them alike.")
        out.append("#define %s_CLIENT_REQUEST_OPERATIONS(X) \\" % self.svc.upper())
        out.append(" \\\n".join("  X(%s)" % r.operation for r in rows if r.request is not None))
        out += ["", "#endif", ""]
        return "\n".join(out)

    def op_groups(self):
        rows = [r for r in self.op_rows() if r.code == "generated"]
        return [rows[i:i + OPS_PER_SOURCE] for i in range(0, len(rows), OPS_PER_SOURCE)]

    def op_source(self, row):
        op = row.operation
        outcome = self.op_outcome(row)
        method = "Tav::Http::HttpMethod::HTTP_%s" % row.method
        lines = ["%s {" % self.op_declaration(row, True),
                 "  return RunOperation<%s>(" % outcome,
                 "      \"%s\", GetServiceClientName(), GetTelemetryProvider(), m_endpointProvider, request," % op]
        if row.required:
            checks = ", ".join('{"%s", request.%sHasBeenSet()}' % (k, k) for k in row.required)
            lines += ["      [&](%s& failure) {" % outcome,
                      "        return Internal::RequireFields(\"%s\", {%s}, failure);" % (op, checks),
                      "      },"]
        else:
            lines.append("      NoRequestCheck(),")
        lines += ["      [&](const Tav::Endpoint::TAVEndpoint& resolved) {",
                  "        Tav::Endpoint::TAVEndpoint endpoint = resolved;"]
        if row.path == "key":
            lines.append("        Internal::AppendKey(endpoint, request.GetKey());")
        if row.sub_resource:
            lines.append("        endpoint.SetQueryString(\"%s\");" % row.sub_resource)
        if row.bucket_name:
            lines.append("        std::map<std::string, std::string> parameters;")
            if row.checksum != "none":
                lines.append("        if (Internal::OnExpressBackend(endpoint) && !request.ChecksumAlgorithmHasBeenSet()) {")
                if row.checksum == "express-part":
                    lines.append("          parameters.emplace(\"overrideChecksumDisable\", \"noop\");")
                lines += ["          if (request.GetChecksumAlgorithmName() == \"md5\") "
                          "parameters.emplace(\"overrideChecksum\", \"crc32\");",
                          "        }"]
            lines += ["        parameters.emplace(\"bucketName\", request.GetBucket());",
                      "        Internal::AttachParameters(request, std::move(parameters));"]
        if row.send == "event-stream":
            lines.append("        Internal::InstallEventStreamFactory(request);")
        send = {"xml": "MakeRequest", "stream": "MakeRequestWithUnparsedResponse",
                "event-stream": "MakeRequestWithEventStream"}[row.send]
        lines += ["        return %s(%s(request, endpoint, %s, Tav::Auth::SIGV4_SIGNER));" % (outcome, send, method),
                  "      });", "}", ""]
        return "\n".join(lines)

    def op_source_file(self, index):
        group = self.op_groups()[index]
        includes = ["map", "string", "utility"]
        headers = ["tav/%s/%s_client.h" % (self.svc_lower, self.svc_lower),
                   "tav/%s/internal/%s_operation_steps.h" % (self.svc_lower, self.svc_lower),
                   "tav/core/auth/signer/tav_auth_v4_signer.h", "tav/core/http/http_request.h"]
        return "%s\n%s\n\n%s\n\n%s\n\n%s\n%s\n" % (
            self.banner("Operations %s to %s of the %s client, from tools/tables/%s."
                        % (group[0].operation, group[-1].operation, self.svc,
                           self.m.service["operations-table"])).rstrip("\n"),
            "\n".join("#include <%s>" % h for h in includes),
            "\n".join("#include <%s>" % h for h in headers), self.ns_open(False),
            "\n".join(self.op_source(r) for r in group), self.ns_close(False))

    def client_operation_files(self, files):
        if "operations-table" not in self.m.service:
            return
        self.op_rows()
        files["include/tav/%s/%s_client_operations.h" % (self.svc_lower, self.svc_lower)] = \
            self.client_operations_header
        for index in range(len(self.op_groups())):
            files["source/%s_client_operations_%d.cc" % (self.svc_lower, index + 1)] = (
                lambda index=index: self.op_source_file(index))


class RestXmlGen(ClientOperations, gm.Gen):
    def __init__(self, model, table_path):
        gm.Gen.__init__(self, model, table_path)
        self.table_path = table_path
        self.table_name = table_path.replace("\\", "/").split("/")[-1]

    def banner(self, what):
        return "// %s\n// Generated by tools/gen_model.py from tools/models/%s: do not edit.\n" % (what, self.table_name)

    def cpp_elem(self, name):
        if name == "stream":
            return "Tav::Utils::Stream::ResponseStream"
        return gm.Gen.cpp_elem(self, name)

    def model_ns(self):
        return "::".join(self.ns + ["Model"])

    # ---- expressions -----------------------------------------------------------------------------
    def enum_name(self, elem, expr):
        return "%sMapper::GetNameFor%s(%s)" % (elem, elem, expr)

    def enum_value(self, elem, expr):
        return "%sMapper::Get%sForName(%s)" % (elem, elem, expr)

    def text_of(self, fl, expr, where):
        """Wire text of a value: where is 'xml', 'header' or 'query'."""
        kind = self.m.kind_of(fl.elem)
        if kind == "enum":
            return self.enum_name(fl.elem, expr)
        if fl.elem == "string":
            return expr
        if fl.elem in ("int32", "int64"):
            return "std::to_string(%s)" % expr
        if fl.elem == "bool":
            if where == "query":
                return '(%s ? "1" : "0")' % expr
            return '(%s ? "true" : "false")' % expr
        if fl.elem == "timestamp":
            fmt = "ISO_8601" if where == "xml" or "iso8601" in fl.opt else "RFC822"
            return "%s.ToGmtString(Tav::Utils::DateFormat::%s)" % (expr, fmt)
        raise AssertionError(fl.elem)

    def xml_value(self, elem, node):
        """Reading a single element's value."""
        kind = self.m.kind_of(elem)
        if kind == "enum":
            return self.enum_value(elem, "ReadTrimmedText(%s)" % node)
        return {"string": "ReadText(%s)", "int32": "ReadInt32(%s)", "int64": "ReadInt64(%s)",
                "bool": "ReadBool(%s)", "timestamp": "ReadDate(%s)"}[elem] % node

    def member_value(self, elem, node):
        """Reading one member of a list: shapes read themselves; texts and enumeration names are
        taken as printed (no entity decoding), enumeration names trimmed."""
        kind = self.m.kind_of(elem)
        if kind == "structure":
            return "%s(%s)" % (elem, node)
        if kind == "enum":
            return self.enum_value(elem, "ReadRawTrimmedText(%s)" % node)
        if elem == "string":
            return "%s.GetText()" % node
        raise AssertionError(elem)

    def header_value(self, fl, expr):
        kind = self.m.kind_of(fl.elem)
        if kind == "enum":
            return self.enum_value(fl.elem, expr)
        if fl.elem == "string":
            return expr
        if fl.elem == "int32":
            return "static_cast<int>(Tav::Utils::StringUtils::ConvertToInt32(%s.c_str()))" % expr
        if fl.elem == "int64":
            return "Tav::Utils::StringUtils::ConvertToInt64(%s.c_str())" % expr
        if fl.elem == "bool":
            return "Tav::Utils::StringUtils::ConvertToBool(%s.c_str())" % expr
        if fl.elem == "timestamp":
            fmt = "ISO_8601" if "iso8601" in fl.opt else "RFC822"
            return "Tav::Utils::DateTime(%s, Tav::Utils::DateFormat::%s)" % (expr, fmt)
        raise AssertionError(fl.elem)

    # ---- XML reading and writing of one field --------------------------------------------------
    def read_xml_field(self, fl, node, flags, ind):
        mv = member_var(fl.key)
        setflag = ["%s%sHasBeenSet = true;" % (ind + "  ", mv)] if flags else []
        xml = fl.opt.get("xml", fl.key)
        kind = self.m.kind_of(fl.elem)
        out = []
        if "attribute" in fl.opt:
            out.append("%s{" % ind)
            out.append('%s  const std::string value = %s.GetAttributeValue("%s");' % (ind, node, fl.opt["attribute"]))
            out.append("%s  if (!value.empty()) {" % ind)
            expr = "Tav::Utils::StringUtils::Trim(value.c_str())"
            out.append("%s    %s = %s;" % (ind, mv, self.enum_value(fl.elem, expr) if kind == "enum" else expr))
            if flags:
                out.append("%s    %sHasBeenSet = true;" % (ind, mv))
            out.append("%s  }" % ind)
            out.append("%s}" % ind)
            return out
        if "self" in fl.opt or "root" in fl.opt:
            if kind == "enum":
                out.append("%s%s = %s;" % (ind, mv, self.enum_value(fl.elem, "ReadRawTrimmedText(%s)" % node)))
            else:
                out.append("%s%s = %s;" % (ind, mv, node))
            if flags:
                out.append("%s%sHasBeenSet = true;" % (ind, mv))
            return out
        if fl.container == "list":
            member = fl.opt.get("wrap", xml)
            out.append("%s{" % ind)
            if "wrap" in fl.opt:
                out.append('%s  const Tav::Utils::Xml::XmlNode wrapper = %s.FirstChild("%s");' % (ind, node, xml))
                out.append("%s  if (!wrapper.IsNull()) {" % ind)
                if flags:
                    out.append("%s    %sHasBeenSet = true;" % (ind, mv))
                out.append('%s    Tav::Utils::Xml::XmlNode member = wrapper.FirstChild("%s");' % (ind, member))
            else:
                out.append('%s  Tav::Utils::Xml::XmlNode member = %s.FirstChild("%s");' % (ind, node, member))
                out.append("%s  if (!member.IsNull()) {" % ind)
                if flags:
                    out.append("%s    %sHasBeenSet = true;" % (ind, mv))
            out.append("%s    while (!member.IsNull()) {" % ind)
            out.append("%s      %s.push_back(%s);" % (ind, mv, self.member_value(fl.elem, "member")))
            out.append('%s      member = member.NextNode("%s");' % (ind, member))
            out.append("%s    }" % ind)
            out.append("%s  }" % ind)
            out.append("%s}" % ind)
            return out
        out.append("%s{" % ind)
        out.append('%s  const Tav::Utils::Xml::XmlNode child = %s.FirstChild("%s");' % (ind, node, xml))
        out.append("%s  if (!child.IsNull()) {" % ind)
        if kind == "structure":
            out.append("%s    %s = child;" % (ind, mv))
        else:
            out.append("%s    %s = %s;" % (ind, mv, self.xml_value(fl.elem, "child")))
        if flags:
            out.append("%s    %sHasBeenSet = true;" % (ind, mv))
        out.append("%s  }" % ind)
        out.append("%s}" % ind)
        return out

    def write_xml_field(self, fl, node, ind):
        """Writes a set field (the caller checks the flag) into element `node`."""
        mv = member_var(fl.key)
        xml = fl.opt.get("xml", fl.key)
        kind = self.m.kind_of(fl.elem)
        out = []
        if "attribute" in fl.opt:
            out.append('%s%s.SetAttributeValue("%s", %s);' % (ind, node, fl.opt["attribute"],
                                                             self.text_of(fl, mv, "xml")))
            return out
        if fl.container == "list":
            target = node
            if "wrap" in fl.opt:
                out.append('%sTav::Utils::Xml::XmlNode wrapper = %s.CreateChildElement("%s");' % (ind, node, xml))
                target = "wrapper"
            member = fl.opt.get("wrap", xml)
            out.append("%sfor (const auto& item : %s) {" % (ind, mv))
            out.append('%s  Tav::Utils::Xml::XmlNode child = %s.CreateChildElement("%s");' % (ind, target, member))
            if kind == "structure":
                out.append("%s  item.AddToNode(child);" % ind)
            else:
                out.append("%s  child.SetText(%s);" % (ind, self.enum_name(fl.elem, "item") if kind == "enum"
                                                      else "item"))
            out.append("%s}" % ind)
            return out
        out.append('%s{' % ind)
        out.append('%s  Tav::Utils::Xml::XmlNode child = %s.CreateChildElement("%s");' % (ind, node, xml))
        if kind == "structure":
            out.append("%s  %s.AddToNode(child);" % (ind, mv))
        else:
            out.append("%s  child.SetText(%s);" % (ind, self.text_of(fl, mv, "xml")))
        out.append("%s}" % ind)
        return out

    # ---- enumerations ---------------------------------------------------------------------------
    def event_enum_header(self, e):
        path = self.header_path(e.name)
        g = self.guard(path)
        members = ",\n".join("  %s = %d" % (m, i) for i, m in enumerate(e.members + [e.unknown[0]]))
        mapper = e.mapper or e.name + "Mapper"
        return ("%s#ifndef %s\n#define %s\n\n#include <cstdint>\n#include <string>\n\n%s\n\n"
                "// Numbered from 0, without a not-set value; every name outside the model is %s.\n"
                "enum class %s : int32_t {\n%s\n};\n\n"
                "namespace %s {\n"
                "%s Get%sForName(const std::string& name);\n"
                "std::string GetNameFor%s(%s value);\n"
                "}  // namespace %s\n\n%s\n\n#endif\n"
                % (self.banner("Enumeration %s." % e.name), g, g, self.ns_open(), e.unknown[0], e.name,
                   members, mapper, e.name, e.name, e.name, e.name, mapper, self.ns_close()))

    def event_enum_source(self, e):
        mapper = e.mapper or e.name + "Mapper"
        out = ["namespace %s {" % mapper, ""]
        for m in e.members:
            out.append('static const int %s_HASH = Tav::Utils::HashingUtils::HashString("%s");' % (m, e.wire[m]))
        out += ["", "%s Get%sForName(const std::string& name) {" % (e.name, e.name),
                "  const int hashCode = Tav::Utils::HashingUtils::HashString(name.c_str());"]
        for m in e.members:
            out.append("  if (hashCode == %s_HASH) return %s::%s;" % (m, e.name, m))
        out += ["  return %s::%s;" % (e.name, e.unknown[0]), "}", "",
                "std::string GetNameFor%s(%s value) {" % (e.name, e.name), "  switch (value) {"]
        for m in e.members:
            out += ["    case %s::%s:" % (e.name, m), '      return "%s";' % e.wire[m]]
        out += ["    default:", '      return "%s";' % e.unknown[1], "  }", "}", "", "}  // namespace %s" % mapper]
        return "\n".join(out)

    # ---- shapes ---------------------------------------------------------------------------------
    def shape_includes(self, s, extra):
        incs = ["<map>", "<string>", "<utility>", "<vector>", "<tav/core/utils/date_time.h>",
                "<tav/core/utils/xml/xml_serializer.h>"] + extra
        return incs + ["<%s>" % self.header_path(d) for d in self.deps_of(s)]

    def structure_header(self, s):
        path = self.header_path(s.name)
        body = ["class %s {" % s.name, " public:",
                "  %s();" % s.name,
                "  %s(const Tav::Utils::Xml::XmlNode& xmlNode);" % s.name,
                "  // Reads the fields present in the element on top of the values held.",
                "  %s& operator=(const Tav::Utils::Xml::XmlNode& xmlNode);" % s.name,
                "  // Adds the set fields to the element, in declaration order.",
                "  void AddToNode(Tav::Utils::Xml::XmlNode& parentNode) const;", ""]
        for fl in s.fields:
            body += self.accessors(s.name, fl, True)
            body.append("")
        if s.fields:
            body.append(" private:")
        for fl in s.fields:
            body += self.members(fl, True)
        body.append("};")
        return self.model_header(self.guard(path), self.banner("Shape %s." % s.name),
                                 self.shape_includes(s, []), body)

    def structure_source(self, s):
        out = ["%s::%s() = default;" % (s.name, s.name), "",
               "%s::%s(const Tav::Utils::Xml::XmlNode& xmlNode) { *this = xmlNode; }" % (s.name, s.name), "",
               "%s& %s::operator=(const Tav::Utils::Xml::XmlNode& xmlNode) {" % (s.name, s.name)]
        if s.fields:
            out.append("  if (xmlNode.IsNull()) return *this;")
            for fl in s.fields:
                out += self.read_xml_field(fl, "xmlNode", True, "  ")
        out += ["  return *this;", "}", "",
                "void %s::AddToNode(Tav::Utils::Xml::XmlNode& parentNode) const {" % s.name]
        if "xsi-type" in s.flags:
            out.append('  parentNode.SetAttributeValue("xmlns:xsi", "%s");' % XSI_NAMESPACE)
        if not s.fields:
            out.append("  (void)parentNode;")
        for fl in s.fields:
            out.append("  if (%sHasBeenSet) {" % member_var(fl.key))
            out += self.write_xml_field(fl, "parentNode", "    ")
            out.append("  }")
        out.append("}")
        return "\n".join(out)

    # ---- requests -------------------------------------------------------------------------------
    def request_base(self, r):
        if "streaming" in r.opt:
            return "Tav::TavStreamingServiceRequest"
        return "%s::%sRequest" % ("::".join(self.ns), self.svc)

    def request_fields(self, r):
        tags = gm.Field("AccessLogTags", "map<string>", set(), r.line)
        tags.opt = {"access-log": True}
        return r.fields + [tags]

    def request_header(self, r):
        path = self.header_path(r.name)
        streaming = "streaming" in r.opt
        extra = ["<tav/core/tav_service_request.h>", "<tav/core/http/uri.h>",
                 "<tav/core/endpoint/endpoint_parameter.h>"]
        if not streaming:
            extra.append("<tav/%s/%s_request.h>" % (self.svc_lower, self.svc_lower))
        if "event-stream" in r.opt:
            extra.append("<%s>" % self.header_path(r.opt["event-stream"]))
        body = ["class %s : public %s {" % (r.name, self.request_base(r)), " public:",
                "  %s();" % r.name, "",
                '  const char* GetServiceRequestName() const override { return "%s"; }' % r.operation]
        if not streaming:
            body.append("  std::string SerializePayload() const override;")
        body += ["  void AddQueryStringParameters(Tav::Http::URI& uri) const override;",
                 "  Tav::Http::HeaderValueCollection GetRequestSpecificHeaders() const override;",
                 "  std::vector<Tav::Endpoint::EndpointParameter> GetEndpointContextParams() const override;"]
        if "checksum" in r.opt:
            body.append("  std::string GetChecksumAlgorithmName() const override;")
        if "validate-checksum" in r.opt:
            body.append("  bool ShouldValidateResponseChecksum() const override;")
        if "response-checksums" in r.opt:
            body.append("  std::vector<std::string> GetResponseChecksumAlgorithmNames() const override;")
        if "embedded-error" in r.opt:
            body.append("  // True when a success reply's body is an XML document whose root is \"Error\"; the body's")
            body.append("  // read position is left where it was.")
            body.append("  bool HasEmbeddedError(std::iostream& body, const Tav::Http::HeaderValueCollection& "
                        "headers) const override;")
        if "unsigned-body" in r.opt:
            body.append("  bool SignBody() const override { return false; }")
        if "chunked" in r.opt:
            body.append("  bool IsChunked() const override { return true; }")
        body += self.sensitive_lines(r)
        body.append("")
        for fl in self.request_fields(r):
            body += self.accessors(r.name, fl, True)
            body.append("")
        if "event-stream" in r.opt:
            h = r.opt["event-stream"] + "::Handler"
            body += ["  // The handler that receives the reply's events, and the decoder bound to it.",
                     "  const %s& GetEventStreamHandler() const { return m_eventStream.GetHandler(); }" % h,
                     "  %s& GetEventStreamHandler() { return m_eventStream.GetHandler(); }" % h,
                     "  void SetEventStreamHandler(const %s& handler) { m_eventStream.SetHandler(handler); }" % h,
                     "  Tav::Utils::Event::EventStreamDecoder& GetEventStreamDecoder() const "
                     "{ return m_eventStream.GetDecoder(); }", ""]
        body.append(" private:")
        for fl in self.request_fields(r):
            body += self.members(fl, True)
        if "event-stream" in r.opt:
            body.append("  mutable %s m_eventStream;" % r.opt["event-stream"])
        body.append("};")
        return self.model_header(self.guard(path), self.banner("Request of the %s operation." % r.operation),
                                 self.shape_includes(r, extra), body)

    def request_source(self, r):
        out = []
        if "streaming" in r.opt:
            out.append('%s::%s() { SetContentType("binary/octet-stream"); }' % (r.name, r.name))
        else:
            out.append("%s::%s() = default;" % (r.name, r.name))
        out.append("")
        if "streaming" not in r.opt:
            out.append("std::string %s::SerializePayload() const {" % r.name)
            out += self.payload_body(r)
            out += ["}", ""]
        # query
        out.append("void %s::AddQueryStringParameters(Tav::Http::URI& uri) const {" % r.name)
        for fl in r.fields:
            if "query" in fl.opt:
                out.append('  if (%sHasBeenSet) uri.AddQueryStringParameter("%s", %s);'
                           % (member_var(fl.key), fl.opt["query"], self.text_of(fl, member_var(fl.key), "query")))
        out += ["  AppendAccessLogTags(uri, m_accessLogTags);", "}", ""]
        # headers
        out.append("Tav::Http::HeaderValueCollection %s::GetRequestSpecificHeaders() const {" % r.name)
        out.append("  Tav::Http::HeaderValueCollection headers;")
        for fl in r.fields:
            mv = member_var(fl.key)
            if "header-prefix" in fl.opt:
                out.append("  if (%sHasBeenSet) {" % mv)
                out.append('    for (const auto& entry : %s) headers.emplace("%s" + entry.first, entry.second);'
                           % (mv, fl.opt["header-prefix"]))
                out.append("  }")
            elif "header" in fl.opt and fl.container == "list":
                # Every element travels, comma-separated, in the one header; an empty list sends none.
                item = "%s[i]" % mv
                if self.m.kind_of(fl.elem) == "enum":
                    item = self.enum_name(fl.elem, item)
                out.append("  if (%sHasBeenSet && !%s.empty()) {" % (mv, mv))
                out.append("    std::string joined;")
                out.append('    for (size_t i = 0; i < %s.size(); ++i) joined.append(i == 0 ? "" : ",").append(%s);'
                           % (mv, item))
                out.append('    headers.emplace("%s", joined);' % fl.opt["header"])
                out.append("  }")
            elif "header" in fl.opt:
                value = self.text_of(fl, mv, "header")
                if "encoded-path" in fl.opt:
                    value = "Tav::Http::URI::URLEncodePath(%s)" % mv
                out.append('  if (%sHasBeenSet) headers.emplace("%s", %s);' % (mv, fl.opt["header"], value))
        out += ["  return headers;", "}", ""]
        # endpoint parameters
        out.append("std::vector<Tav::Endpoint::EndpointParameter> %s::GetEndpointContextParams() const {" % r.name)
        out.append("  std::vector<Tav::Endpoint::EndpointParameter> parameters;")
        for name in (r.opt["static"].split(",") if "static" in r.opt else []):
            out.append('  parameters.emplace_back("%s", true, kStaticContext);' % name)
        for fl in r.fields:
            if "endpoint" in fl.opt:
                out.append('  if (%sHasBeenSet) parameters.emplace_back("%s", %s, kOperationContext);'
                           % (member_var(fl.key), fl.opt["endpoint"], member_var(fl.key)))
        out += ["  return parameters;", "}"]
        if "checksum" in r.opt:
            out += ["", "std::string %s::GetChecksumAlgorithmName() const {" % r.name,
                    "  return ChecksumAlgorithmNameFor(m_checksumAlgorithm);", "}"]
        if "validate-checksum" in r.opt:
            name, _, value = r.opt["validate-checksum"].partition("=")
            fl = next(f for f in r.fields if f.key == name)
            out += ["", "bool %s::ShouldValidateResponseChecksum() const {" % r.name,
                    "  return %s == %s::%s;" % (member_var(name), fl.elem, value), "}"]
        if "response-checksums" in r.opt:
            names = ", ".join('"%s"' % n for n in r.opt["response-checksums"].split(","))
            out += ["", "std::vector<std::string> %s::GetResponseChecksumAlgorithmNames() const {" % r.name,
                    "  return {%s};" % names, "}"]
        if "embedded-error" in r.opt:
            out += ["", "bool %s::HasEmbeddedError(std::iostream& body, const Tav::Http::HeaderValueCollection& "
                        "headers) const {" % r.name,
                    "  (void)headers;", "  return BodyIsErrorDocument(body);", "}"]
        return "\n".join(out)

    def payload_body(self, r):
        payload = [fl for fl in r.fields if "payload" in fl.opt]
        bodies = [fl for fl in r.fields if "body" in fl.opt]
        if not payload and not bodies:
            return ["  return {};"]
        out = ['  Tav::Utils::Xml::XmlDocument payloadDoc = Tav::Utils::Xml::XmlDocument::CreateWithRootNode("%s");'
               % r.opt["body"],
               "  Tav::Utils::Xml::XmlNode parentNode = payloadDoc.GetRootElement();",
               '  parentNode.SetAttributeValue("xmlns", "%s");' % self.m.service["xml-namespace"]]
        if payload:
            out.append("  %s.AddToNode(parentNode);" % member_var(payload[0].key))
        for fl in bodies:
            out.append("  if (%sHasBeenSet) {" % member_var(fl.key))
            out += self.write_xml_field(fl, "parentNode", "    ")
            out.append("  }")
        if "always-body" in r.opt:
            out.append("  return payloadDoc.ConvertToString();")
        else:
            out.append("  return parentNode.HasChildren() ? payloadDoc.ConvertToString() : std::string();")
        return out

    # ---- results --------------------------------------------------------------------------------
    def result_fields(self, r):
        rid = gm.Field("RequestId", "string", set(), r.line)
        rid.opt = {"unread": True} if "no-request-id" in r.opt else {"header": self.m.service["request-id-header"]}
        return list(r.fields) + [rid]

    def is_stream_result(self, r):
        return any(fl.elem == "stream" for fl in r.fields)

    def raw_type(self, r):
        if self.is_stream_result(r):
            return "Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>"
        return "Tav::TavServiceResult<Tav::Utils::Xml::XmlDocument>"

    def result_header(self, r):
        path = self.header_path(r.name)
        stream = self.is_stream_result(r)
        raw = self.raw_type(r)
        extra = ["<tav/core/tav_service_result.h>", "<tav/core/utils/stream/response_stream.h>"]
        body = ["class %s {" % r.name, " public:", "  %s();" % r.name]
        if stream:
            body += ["  %s(%s&& result);" % (r.name, raw),
                     "  // Takes the body stream over and reads the headers.",
                     "  %s& operator=(%s&& result);" % (r.name, raw),
                     "  %s(%s&&) = default;" % (r.name, r.name),
                     "  %s& operator=(%s&&) = default;" % (r.name, r.name),
                     "  %s(const %s&) = delete;" % (r.name, r.name),
                     "  %s& operator=(const %s&) = delete;" % (r.name, r.name), ""]
        else:
            body += ["  %s(const %s& result);" % (r.name, raw),
                     "  // Reads the body's elements, then the headers; what is absent stays as it was.",
                     "  %s& operator=(const %s& result);" % (r.name, raw), ""]
        for fl in self.result_fields(r):
            if fl.elem == "stream":
                mv = member_var(fl.key)
                body += ["  // The body, read by the caller; a replacement is taken over (allocated with Tav::New).",
                         "  std::iostream& Get%s() const { return %s.GetUnderlyingStream(); }" % (fl.key, mv),
                         "  void Replace%s(std::iostream* body) { %s = Tav::Utils::Stream::ResponseStream(body); }"
                         % (fl.key, mv), ""]
                continue
            body += self.accessors(r.name, fl, False)
            body.append("")
        body.append(" private:")
        for fl in self.result_fields(r):
            body += self.members(fl, False)
        body.append("};")
        return self.model_header(self.guard(path), self.banner("Result of the %s operation." % r.operation),
                                 self.shape_includes(r, extra), body)

    def result_source(self, r):
        raw = self.raw_type(r)
        stream = self.is_stream_result(r)
        ref = "%s&&" % raw if stream else "const %s&" % raw
        out = ["%s::%s() = default;" % (r.name, r.name), "",
               "%s::%s(%s result) { *this = %s; }" % (r.name, r.name, ref,
                                                      "std::move(result)" if stream else "result"), "",
               "%s& %s::operator=(%s result) {" % (r.name, r.name, ref)]
        fields = self.result_fields(r)
        body = [fl for fl in fields if not ({"header", "header-prefix", "unread"} & set(fl.opt))
                and fl.elem != "stream"]
        for fl in fields:
            if fl.elem == "stream":
                out.append("  %s = result.TakeOwnershipOfPayload();" % member_var(fl.key))
        if body:
            out.append("  const Tav::Utils::Xml::XmlNode resultNode = result.GetPayload().GetRootElement();")
            out.append("  if (!resultNode.IsNull()) {")
            for fl in body:
                out += self.read_xml_field(fl, "resultNode", False, "    ")
            out.append("  }")
        headers = [fl for fl in fields if {"header", "header-prefix"} & set(fl.opt)]
        if headers:
            out.append("  const Tav::Http::HeaderValueCollection& headers = result.GetHeaderValueCollection();")
        for fl in headers:
            mv = member_var(fl.key)
            if "header-prefix" in fl.opt:
                out.append('  ReadPrefixedHeaders(headers, "%s", %s);' % (fl.opt["header-prefix"], mv))
            else:
                out.append('  if (const std::string* value = FindHeader(headers, "%s")) %s = %s;'
                           % (fl.opt["header"], mv, self.header_value(fl, "(*value)")))
        if not body and not headers and not stream:
            out.append("  (void)result;")
        out += ["  return *this;", "}"]
        return "\n".join(out)

    # ---- service-level files --------------------------------------------------------------------
    def service_request_header(self):
        path = "tav/%s/%s_request.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        return ("%s#ifndef %s\n#define %s\n\n#include <tav/core/tav_service_request.h>\n"
                "#include <tav/core/http/http_request.h>\n\n%s\n\n"
                "// Base of the service's requests with a text body: the request's own headers, then\n"
                "// \"content-type\" (unless the request set one) and the API version.\n"
                "class %sRequest : public Tav::TavSerializableServiceRequest {\n"
                " public:\n"
                "  Tav::Http::HeaderValueCollection GetHeaders() const override {\n"
                "    Tav::Http::HeaderValueCollection headers = GetRequestSpecificHeaders();\n"
                '    headers.emplace("content-type", "%s");\n'
                '    headers.emplace("x-crv-api-version", "%s");\n'
                "    return headers;\n"
                "  }\n\n"
                "  // The request's own headers; none by default.\n"
                "  virtual Tav::Http::HeaderValueCollection GetRequestSpecificHeaders() const { return {}; }\n"
                "};\n\n%s\n\n#endif\n"
                % (self.banner("Request base of the %s service." % self.svc), g, g, self.ns_open(False), self.svc,
                   self.m.service.get("content-type", "application/xml"), self.m.service["api-version"],
                   self.ns_close(False)))

    def operations_header(self):
        path = "tav/%s/%s_operations.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        rows = []
        requests = []
        for op, req, _ in sorted(self.m.operations, key=lambda o: o[0]):
            method, path, sub = self.m.http[op]
            rows.append('  X(%s, HTTP_%s, "%s", "%s")' % (op, method, path, sub))
            if req is not None:
                requests.append("  X(%s)" % op)
        return ("%s// Every operation with its HTTP method, its path after the bucket (\"/{Key}\": the object key is\n"
                "// appended) and the sub-resource that the query string starts with (empty: none):\n"
                "//   #define X(Name, Method, Path, SubResource) ...\n"
                "//   %s_OPERATIONS(X)\n"
                "// and, as X(Name), every operation that has a request class of its own: %s_REQUESTS(X)\n"
                "#ifndef %s\n#define %s\n\n#define %s_OPERATIONS(X) \\\n%s\n\n#define %s_REQUESTS(X) \\\n%s\n\n#endif\n"
                % (self.banner("The operations of the %s service." % self.svc), self.svc.upper(), self.svc.upper(),
                   g, g, self.svc.upper(), " \\\n".join(rows), self.svc.upper(), " \\\n".join(requests)))

    def helpers_header(self):
        ns = self.model_ns()
        return ("""%s#ifndef %s
#define %s

#include <iostream>
#include <map>
#include <string>

#include <tav/core/endpoint/endpoint_parameter.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/uri.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/string_utils.h>
#include <tav/core/utils/xml/xml_serializer.h>
#include <tav/%s/model/checksum_algorithm.h>

%s
namespace XmlModel {

// Element text with its character references decoded; untrimmed.
inline std::string ReadText(const Tav::Utils::Xml::XmlNode& node) {
  return Tav::Utils::Xml::DecodeEscapedXmlText(node.GetText());
}
inline std::string ReadTrimmedText(const Tav::Utils::Xml::XmlNode& node) {
  return Tav::Utils::StringUtils::Trim(ReadText(node).c_str());
}
// Element text as printed (references kept), trimmed: list members and raw roots. Line breaks
// around the text are printed as references and are trimmed like other white space.
std::string ReadRawTrimmedText(const Tav::Utils::Xml::XmlNode& node);
inline int ReadInt32(const Tav::Utils::Xml::XmlNode& node) {
  return static_cast<int>(Tav::Utils::StringUtils::ConvertToInt32(ReadTrimmedText(node).c_str()));
}
inline long long ReadInt64(const Tav::Utils::Xml::XmlNode& node) {
  return Tav::Utils::StringUtils::ConvertToInt64(ReadTrimmedText(node).c_str());
}
inline bool ReadBool(const Tav::Utils::Xml::XmlNode& node) {
  return Tav::Utils::StringUtils::ConvertToBool(ReadTrimmedText(node).c_str());
}
inline Tav::Utils::DateTime ReadDate(const Tav::Utils::Xml::XmlNode& node) {
  return Tav::Utils::DateTime(ReadTrimmedText(node), Tav::Utils::DateFormat::ISO_8601);
}

// Endpoint parameters fixed by the operation's definition, and those taken from request fields.
constexpr Tav::Endpoint::EndpointParameter::ParameterOrigin kStaticContext =
    Tav::Endpoint::EndpointParameter::ParameterOrigin::NOT_SET;
constexpr Tav::Endpoint::EndpointParameter::ParameterOrigin kOperationContext =
    Tav::Endpoint::EndpointParameter::ParameterOrigin::FROM_REQUEST;

// Adds, in key order, the tags whose key starts with "x-" and whose key and value are not empty.
void AppendAccessLogTags(Tav::Http::URI& uri, const std::map<std::string, std::string>& tags);
// The request checksum's name: "md5" for NOT_SET, else the algorithm's wire name.
std::string ChecksumAlgorithmNameFor(ChecksumAlgorithm algorithm);
// Whether the body is an XML document whose root element is "Error"; the read position is restored.
bool BodyIsErrorDocument(std::iostream& body);
// The value of a header (names are lower case), or null.
const std::string* FindHeader(const Tav::Http::HeaderValueCollection& headers, const char* name);
// Every header whose name contains the prefix, keyed by the name without the prefix's length.
void ReadPrefixedHeaders(const Tav::Http::HeaderValueCollection& headers, const std::string& prefix,
                         std::map<std::string, std::string>& into);

}  // namespace XmlModel
%s

#endif
""" % (self.banner("XML and header helpers of the %s model." % self.svc), self.guard("%s_MODEL_XML_H" % self.svc_lower),
       self.guard("%s_MODEL_XML_H" % self.svc_lower), self.svc_lower, self.ns_open(), self.ns_close()))

    def helpers_source(self):
        return ("""%s
#include "%s_model_xml.h"

#include <tav/core/utils/xml/xml_serializer.h>

%s
namespace XmlModel {

void AppendAccessLogTags(Tav::Http::URI& uri, const std::map<std::string, std::string>& tags) {
  std::map<std::string, std::string> chosen;
  for (const auto& entry : tags) {
    if (!entry.first.empty() && !entry.second.empty() && entry.first.compare(0, 2, "x-") == 0) {
      chosen.emplace(entry.first, entry.second);
    }
  }
  if (!chosen.empty()) uri.AddQueryStringParameter(chosen);
}

std::string ChecksumAlgorithmNameFor(ChecksumAlgorithm algorithm) {
  if (algorithm == ChecksumAlgorithm::NOT_SET) return "md5";
  return ChecksumAlgorithmMapper::GetNameForChecksumAlgorithm(algorithm);
}

bool BodyIsErrorDocument(std::iostream& body) {
  const std::streampos start = body.tellg();
  const Tav::Utils::Xml::XmlDocument document = Tav::Utils::Xml::XmlDocument::CreateFromXmlStream(body);
  bool isError = false;
  if (document.WasParseSuccessful()) {
    const Tav::Utils::Xml::XmlNode root = document.GetRootElement();
    isError = !root.IsNull() && root.GetName() == "Error";
  }
  body.clear();
  body.seekg(start);
  return isError;
}

std::string ReadRawTrimmedText(const Tav::Utils::Xml::XmlNode& node) {
  const std::string text = node.GetText();
  const auto isSpace = [](char c) { return c == ' ' || c == '\\t' || c == '\\n' || c == '\\v' || c == '\\f' || c == '\\r'; };
  const auto isBreak = [&text](size_t at) {
    return text.compare(at, 5, "&#xA;") == 0 || text.compare(at, 5, "&#xD;") == 0;
  };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    if (isSpace(text[begin])) {
      ++begin;
    } else if (end - begin >= 5 && isBreak(begin)) {
      begin += 5;
    } else {
      break;
    }
  }
  while (end > begin) {
    if (isSpace(text[end - 1])) {
      --end;
    } else if (end - begin >= 5 && isBreak(end - 5)) {
      end -= 5;
    } else {
      break;
    }
  }
  return text.substr(begin, end - begin);
}

const std::string* FindHeader(const Tav::Http::HeaderValueCollection& headers, const char* name) {
  const auto found = headers.find(name);
  return found == headers.end() ? nullptr : &found->second;
}

void ReadPrefixedHeaders(const Tav::Http::HeaderValueCollection& headers, const std::string& prefix,
                         std::map<std::string, std::string>& into) {
  for (const auto& entry : headers) {
    if (entry.first.find(prefix) != std::string::npos) {
      into[entry.first.substr(prefix.size())] = entry.second;
    }
  }
}

}  // namespace XmlModel
%s
""" % (self.banner("XML and header helpers of the %s model." % self.svc), self.svc_lower, self.ns_open(),
       self.ns_close()))

    def errors_header(self):
        svc = self.svc
        path = "tav/%s/%s_errors.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        enumerators = ",\n".join("  %s = %d" % (e[0], e[2]) for e in self.m.errors)
        return ("%s#ifndef %s\n#define %s\n\n#include <ostream>\n#include <utility>\n\n#include <tav/core/client/core_errors.h>\n"
                "#include <tav/core/client/tav_error.h>\n\n%s\n\n"
                "// The service's own errors; values below 129 are the core's (Tav::Client::CoreErrors) with\n"
                "// the same numbers.\n"
                "enum class %sErrors : int32_t {\n%s\n};\n\n"
                "// An error of the service's operations; a modeled error is read from its XML body's root.\n"
                "class %sError : public Tav::Client::TAVError<%sErrors> {\n"
                " public:\n"
                "  using Tav::Client::TAVError<%sErrors>::TAVError;\n"
                "  %sError() = default;\n"
                "  %sError(const Tav::Client::TAVError<%sErrors>& rhs) : Tav::Client::TAVError<%sErrors>(rhs) {}\n"
                "  %sError(Tav::Client::TAVError<%sErrors>&& rhs) : Tav::Client::TAVError<%sErrors>(std::move(rhs)) {}\n\n"
                "  // The modeled error read from the root of the error's XML payload, whatever the error's type.\n"
                "  template <typename T>\n"
                "  T GetModeledError() const {\n"
                "    return T(GetXmlPayload().GetRootElement());\n"
                "  }\n"
                "};\n\n"
                "namespace %sErrorMapper {\n"
                "// The service error of a name (matched by its hash), not retryable; UNKNOWN (100) otherwise.\n"
                "Tav::Client::TAVError<Tav::Client::CoreErrors> GetErrorForName(const char* errorName);\n"
                "}  // namespace %sErrorMapper\n\n%s\n\n"
                "namespace Tav {\nnamespace Client {\n"
                "// The error's text form, as for a core error.\n"
                "std::ostream& operator<<(std::ostream& stream, const TAVError<%s::%sErrors>& error);\n"
                "}  // namespace Client\n}  // namespace Tav\n\n#endif\n"
                % (self.banner("Errors of the %s service." % svc), g, g, self.ns_open(False), svc, enumerators,
                   svc, svc, svc, svc, svc, svc, svc, svc, svc, svc, svc, svc, self.ns_close(False),
                   self.svc_ns(), svc))

    def marshaller_comment(self):
        return "// Reads XML error replies of the service: its own error names first, then the core's.\n"

    def error_marshaller_base(self):
        return "XmlErrorMarshaller"

    def marshaller_members(self):
        # "error-redirects yes": the service's client writes its own readers of the region and host
        # that an error reply names (the pipeline's redirect corrections).
        if self.m.service.get("error-redirects") != "yes":
            return ""
        return ("  // The bucket's region named by the reply's headers or body; empty: none.\n"
                "  std::string ExtractRegion(const TAVError<CoreErrors>& error) const override;\n"
                "  // The host named by the reply's \"location\" header or its body's \"Endpoint\".\n"
                "  std::string ExtractEndpoint(const TAVError<CoreErrors>& error) const override;\n")

    def errors_source_extra(self):
        return ("\nnamespace Tav {\nnamespace Client {\n\n"
                "std::ostream& operator<<(std::ostream& stream, const TAVError<%s::%sErrors>& error) {\n"
                "  return stream << TAVError<CoreErrors>(error);\n"
                "}\n\n}  // namespace Client\n}  // namespace Tav\n" % (self.svc_ns(), self.svc))

    # ---- files ----------------------------------------------------------------------------------
    def chunked(self, files, kind, shapes, source_fn):
        per = int(self.m.service.get("shapes-per-file", PER_FILE))
        for i in range(0, len(shapes), per):
            part = shapes[i:i + per]
            n = i // per + 1
            files["source/%s_model_%s_%d.cc" % (self.svc_lower, kind, n)] = (
                lambda part=part: self.source_unit(kind, part, source_fn))

    def source_unit(self, kind, shapes, source_fn):
        headers = [self.header_path(s.name) for s in shapes]
        return ("%s\n%s\n#include \"%s_model_xml.h\"\n\n%s\n\nusing namespace XmlModel;\n\n%s\n\n%s\n" % (
            self.banner("%s of the %s model." % (kind.capitalize(), self.svc)),
            "\n".join("#include <%s>" % h for h in headers), self.svc_lower,
            self.ns_open(), "\n\n".join(source_fn(s) for s in shapes), self.ns_close()))

    def files(self):
        files = {}
        inc = "include/tav/%s/" % self.svc_lower
        src = "source/%s_" % self.svc_lower
        if "ChecksumAlgorithm" not in self.m.enums:
            raise TableError("a REST-XML model needs the ChecksumAlgorithm enumeration (request checksums)")
        files[inc + "%s_request.h" % self.svc_lower] = self.service_request_header
        files[inc + "%s_operations.h" % self.svc_lower] = self.operations_header
        files[src + "model_xml.h"] = self.helpers_header
        files[src + "model_xml.cc"] = self.helpers_source
        if self.rules_path:
            files[inc + "%s_endpoint_rules.h" % self.svc_lower] = self.rules_header
            files[src + "endpoint_rules.cc"] = self.rules_source
        if self.m.errors:
            files[inc + "%s_errors.h" % self.svc_lower] = self.errors_header
            files[inc + "%s_error_marshaller.h" % self.svc_lower] = self.marshaller_header
            files[src + "errors.cc"] = self.errors_source
        all_headers = []
        for e in self.m.enums.values():
            p = self.header_path(e.name)
            files["include/" + p] = ((lambda e=e: self.event_enum_header(e)) if e.unknown
                                     else (lambda e=e: self.enum_header(e)))
            all_headers.append(p)
        shapes = list(self.m.structures.values())
        requests = [o[1] for o in self.m.operations if o[1] is not None]
        results = [o[2] for o in self.m.operations if o[2] is not None]
        for group, fn in ((shapes, self.structure_header), (requests, self.request_header),
                          (results, self.result_header)):
            for s in group:
                p = self.header_path(s.name)
                if "include/" + p in files:
                    raise TableError("%s clashes with another shape's header" % s.name)
                files["include/" + p] = (lambda s=s, fn=fn: fn(s))
                all_headers.append(p)
        files[inc + "model/model.h"] = lambda: (
            "%s#ifndef %s\n#define %s\n\n%s\n\n#endif\n" % (
                self.banner("Every shape of the %s model." % self.svc),
                self.guard("tav/%s/model/model.h" % self.svc_lower),
                self.guard("tav/%s/model/model.h" % self.svc_lower),
                "\n".join("#include <%s>" % h for h in all_headers)))
        enums = list(self.m.enums.values())
        files[src + "model_enums.cc"] = lambda: self.source_file(
            "Enumeration mappers", [self.header_path(e.name) for e in enums],
            [gm.CORE_INCLUDES["hashing"], gm.CORE_INCLUDES["sdk"], gm.CORE_INCLUDES["overflow"]],
            [self.event_enum_source(e) if e.unknown else self.enum_source(e) for e in enums], False)
        self.chunked(files, "shapes", shapes, self.structure_source)
        self.chunked(files, "requests", requests, self.request_source)
        self.chunked(files, "results", results, self.result_source)
        self.client_operation_files(files)
        return files


# The generator class gen_model.py instantiates for a REST-XML table.
Generator = RestXmlGen
