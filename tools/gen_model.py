#!/usr/bin/env python3
"""Generates the C++ model of a JSON service client from its table file.

    gen_model.py <table> --list                 print the files it would write, one per line
    gen_model.py <table> --out <dir>            write them under <dir>

The table (tools/models/<service>.model) is described in tools/README.md. The generator checks it
before writing anything: unknown types, duplicate names, members that repeat, and operations without
a request or result block are errors, reported with the line number.

Every protocol flavour takes the same mark on an operation line, `sensitive` ("operation Name
sensitive"): the operation's request or reply carries a credential, a token or an assertion, so its
request class answers HasSensitiveBody() with true and the HTTP layer's trace shows the size and
content type of either body instead of the bytes.

Output, relative to <dir>:
    include/tav/<service>/<service>_request.h          the service's request base
    include/tav/<service>/model/<shape>.h              one header per enumeration, structure,
                                                       request and result
    include/tav/<service>/model/model.h                every model header at once
    source/<service>_model_enums.cc                    enumeration mappers
    source/<service>_model_structures.cc               structure readers and writers
    source/<service>_model_requests.cc                 request payloads and headers
    source/<service>_model_results.cc                  result readers
and, for a service block with `client-class` (errors and endpoint rules required):
    include/tav/<service>/<service>_errors.h, _error_marshaller.h, _endpoint_rules.h,
        _endpoint_provider.h, _service_client_model.h (outcomes), _operation_list.h, _field_list.h
        and <client>.h
    source/<service>_errors.cc, _endpoint_rules.cc
    source/<service>_client.cc                         the constructors and the first
                                                       Gen.OPERATIONS_PER_SOURCE operations by name
    source/<service>_client_operations_<n>.cc          the next operations, as many per source
                                                       (n from 2), so a large client compiles in
                                                       parallel pieces

Protocol flavours (gen_model_<protocol>.py, see protocol_module) extend the two classes here: the
table reader Parser and the writer Gen. Each flavour overrides the hooks its protocol changes (the
classes' docstrings list them); none edits this module's output text.
"""
import argparse
import json
import os
import re
import sys

SCALARS = {"string", "int32", "int64", "bool", "timestamp", "document"}

# Where the pieces of the SDK core that generated code uses are declared.
CORE_INCLUDES = {
    "json": "tav/core/utils/json/json_serializer.h",
    "date_time": "tav/core/utils/date_time.h",
    "hashing": "tav/core/utils/hashing_utils.h",
    "uuid": "tav/core/utils/uuid.h",
    "sdk": "tav/core/tav_sdk.h",
    "overflow": "tav/core/utils/enum_parse_overflow_container.h",
    "request": "tav/core/tav_service_request.h",
    "content_types": "tav/core/content_types.h",
    "result": "tav/core/tav_service_result.h",
    "http_types": "tav/core/http/http_request.h",
    "document": "tav/core/utils/document.h",
}


class TableError(Exception):
    pass


NO_RESULT = object()  # the result of an operation declared with 'no-result'


def snake(name):
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s)
    return s.lower()


def member_var(key):
    return "m_" + key[0].lower() + key[1:]


class Field:
    def __init__(self, key, type_text, flags, line):
        self.key = key
        self.type_text = type_text
        self.flags = flags
        self.line = line
        m = re.fullmatch(r"(list|map)<(\w+)>", type_text)
        if m:
            self.container = m.group(1)
            self.elem = m.group(2)
        else:
            self.container = None
            self.elem = type_text


class Shape:
    def __init__(self, kind, name, line, flags=()):
        self.kind = kind  # structure, request, result, enum
        self.name = name
        self.line = line
        self.flags = set(flags)
        self.fields = []
        self.members = []  # enum members
        self.wire = {}     # enum member -> wire name, where the two differ
        self.operation = None


class Model:
    def __init__(self):
        self.service = {}
        self.enums = {}
        self.structures = {}
        self.operations = []  # (name, request Shape, result Shape)
        self.errors = []      # (enumerator, wire name, number, retryable)
        self.sensitive = set()  # operations whose request or reply carries a credential, token or assertion

    def kind_of(self, type_name):
        if type_name in SCALARS:
            return "scalar"
        if type_name in self.enums:
            return "enum"
        if type_name in self.structures:
            return "structure"
        return None


def parse(path):
    """The model of a JSON 1.1 table."""
    return Parser(path).parse_file()


class Parser:
    """Reads a table into a Model, line by line, checking each line as it goes.

    The base class reads the JSON 1.1 syntax. A protocol flavour derives from it and overrides the
    hooks its syntax changes; each hook reads one kind of line or makes one group of checks:
        new_model()                      the Model to fill
        read_service(words)              "service Name"
        read_setting(words)              a line of the service block (blanks_allowed(name))
        read_enum(words)                 "enum Name MEMBER..."
        read_structure(words)            "structure Name [option...]" (STRUCTURE_OPTIONS)
        read_error(words)                "error ENUMERATOR WireName number [retryable]"
        read_operation(words)            "operation Name [option...]" (OPERATION_OPTIONS)
        read_operation_line(words)       a line directly inside an operation ("request", "result");
                                         open_block(kind) opens one
        new_field(key, type_text, options)  the Field of a field line, its options checked
        end_operation(at_end)            checks when an operation's lines end
        check()                          checks of the whole model once every line is read
    `self.fail(message)` raises the TableError of the line being read; `self.current` is the shape
    receiving fields, `self.op` the operation being read ([name, request, result])."""

    STRUCTURE_OPTIONS = ("lower-case-alias",)
    OPERATION_OPTIONS = ("no-result", "sensitive")
    FIELD_FORM = "a field is 'Key type [token]'"
    REQUIRED_SETTINGS = ("name", "namespace", "api-version", "request-id-header")

    def __init__(self, path):
        self.path = path
        self.model = self.new_model()
        self.line = 0
        self.line_count = 0
        self.current = None     # shape receiving fields
        self.op = None          # operation being read
        self.in_service = False

    def new_model(self):
        return Model()

    def fail(self, message):
        raise TableError("%s:%d: %s" % (self.path, self.line, message))

    def parse_file(self):
        with open(self.path, encoding="utf-8") as f:
            return self.parse(f.readlines())

    def parse(self, lines):
        self.line_count = len(lines)
        for number, raw in enumerate(lines, 1):
            text = raw.split("#", 1)[0].rstrip()
            if not text.strip():
                continue
            self.line = number
            indent = len(text) - len(text.lstrip(" "))
            words = text.split()
            if indent == 0:
                self.current = None
                self.in_service = False
                if self.op is not None:
                    self.end_operation(False)
                    self.op = None
                self.read_declaration(words)
            elif self.in_service:
                self.read_setting(words)
            elif self.op is not None and indent == 2:
                self.read_operation_line(words)
            elif self.current is None:
                self.fail("field outside a structure or an operation block")
            else:
                self.read_field(words)
        if self.op is not None:
            self.end_operation(True)
        self.check()
        return self.model

    # ---- top-level lines
    def read_declaration(self, words):
        reader = {"service": self.read_service, "enum": self.read_enum, "structure": self.read_structure,
                  "error": self.read_error, "operation": self.read_operation}.get(words[0])
        if reader is None:
            self.fail("unknown keyword %r" % words[0])
        reader(words)

    def read_service(self, words):
        if len(words) != 2:
            self.fail("service takes one name")
        self.model.service["name"] = words[1]
        self.in_service = True

    def blanks_allowed(self, name):
        """Whether the value of service setting `name` may hold blanks (a client name may)."""
        return name == "client-name"

    def read_setting(self, words):
        if len(words) < 2 or (len(words) > 2 and not self.blanks_allowed(words[0])):
            self.fail("service settings are 'name value'")
        self.model.service[words[0]] = " ".join(words[1:])

    def declare(self, name):
        """Checks that the enumeration or structure `name` is new."""
        if name in self.model.enums or name in self.model.structures:
            self.fail("%s is declared twice" % name)

    def read_enum(self, words):
        if len(words) < 3:
            self.fail("an enumeration needs a name and at least one member")
        name = words[1]
        self.declare(name)
        shape = Shape("enum", name, self.line)
        # A member is ENUMERATOR or enumerator=wire-name (a wire name that is no identifier).
        for word in words[2:]:
            member, _, wire = word.partition("=")
            shape.members.append(member)
            if wire:
                shape.wire[member] = wire
        self.enum_wire_names(shape)
        if len(set(shape.members)) != len(shape.members):
            self.fail("enumeration %s repeats a member" % name)
        wires = [shape.wire.get(m, m) for m in shape.members]
        if len(set(wires)) != len(wires):
            self.fail("enumeration %s repeats a wire name" % name)
        for m in shape.members:
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", m) or m == "NOT_SET":
                self.fail("enumeration member %r is not an identifier" % m)
        self.model.enums[name] = shape

    def enum_wire_names(self, shape):
        """Gives members their wire names where the syntax implies one (none here)."""

    def read_structure(self, words):
        name = words[1]
        self.declare(name)
        unknown = set(words[2:]) - set(self.STRUCTURE_OPTIONS)
        if unknown:
            self.fail("unknown structure option(s) %s" % ", ".join(sorted(unknown)))
        self.current = Shape("structure", name, self.line, words[2:])
        self.model.structures[name] = self.current

    def read_error(self, words):
        if len(words) not in (4, 5) or (len(words) == 5 and words[4] != "retryable"):
            self.fail("an error is 'error ENUMERATOR WireName number [retryable]'")
        if not words[3].isdigit() or int(words[3]) < 129:
            self.fail("service errors are numbered from 129")
        self.model.errors.append((words[1], words[2], int(words[3]), len(words) == 5))

    def read_operation(self, words):
        options = words[2:]
        if len(words) < 2 or any(o not in self.OPERATION_OPTIONS for o in options) \
                or len(set(options)) != len(options):
            self.fail("an operation is 'operation Name%s'" % "".join(" [%s]" % o for o in self.OPERATION_OPTIONS))
        self.new_operation(words[1], "no-result" in options, "sensitive" in options)

    def new_operation(self, name, no_result, sensitive):
        if any(o[0] == name for o in self.model.operations):
            self.fail("operation %s is declared twice" % name)
        self.op = [name, None, None]
        if no_result:
            self.op[2] = NO_RESULT  # the outcome carries Tav::NoResult; no result block
        if sensitive:
            self.model.sensitive.add(name)
        self.model.operations.append(self.op)

    def end_operation(self, at_end):
        if self.op[1] is None or self.op[2] is None:
            message = "operation %s needs a request and a result block" % self.op[0]
            if at_end:
                raise TableError("%s: %s" % (self.path, message))
            self.fail(message)

    # ---- lines inside an operation
    def read_operation_line(self, words):
        if words not in (["request"], ["result"]):
            self.fail("an operation holds a 'request' and a 'result' block")
        self.open_block(words[0])

    def open_block(self, kind):
        """Opens the operation's request or result block; returns its shape."""
        op = self.op
        shape = Shape(kind, op[0] + ("Request" if kind == "request" else "Result"), self.line)
        shape.operation = op[0]
        if op[2] is NO_RESULT and kind == "result":
            self.fail("operation %s has no result" % op[0])
        slot = 1 if kind == "request" else 2
        if op[slot] is not None:
            self.fail("operation %s has two %s blocks" % (op[0], kind))
        op[slot] = shape
        self.current = shape
        return shape

    # ---- fields
    def read_field(self, words):
        if len(words) < 2:
            self.fail(self.FIELD_FORM)
        key = words[0]
        if not re.fullmatch(r"[A-Z][A-Za-z0-9]*", key):
            self.fail("field key %r is not PascalCase" % key)
        if any(fl.key == key for fl in self.current.fields):
            self.fail("%s repeats the field %s" % (self.current.name, key))
        self.current.fields.append(self.new_field(key, words[1], words[2:]))

    def new_field(self, key, type_text, options):
        for option in options:
            if option not in ("token", "merge"):
                self.fail("unknown field option %r" % option)
        if "token" in options and (self.current.kind != "request" or type_text != "string"):
            self.fail("only string fields of requests can be idempotency tokens")
        if "merge" in options and not type_text.startswith("map<"):
            self.fail("only maps merge what they read into their entries")
        return Field(key, type_text, set(options), self.line)

    # ---- the whole model
    def check(self):
        model, path = self.model, self.path
        if model.service.get("json-timestamps", "micros") not in ("micros", "millis"):
            raise TableError("%s: json-timestamps is 'micros' or 'millis'" % path)
        self.check_settings()
        if model.operations and "target-prefix" not in model.service and model.service.get("protocol", "json") == "json":
            raise TableError("%s: a service with operations needs 'target-prefix'" % path)
        shapes = list(model.structures.values()) + [s for o in model.operations for s in o[1:] if s is not NO_RESULT]
        for shape in shapes:
            for fl in shape.fields:
                if fl.container == "map" and model.kind_of(fl.elem) is None:
                    raise TableError("%s:%d: unknown type %s" % (path, fl.line, fl.elem))
                if model.kind_of(fl.elem) is None:
                    raise TableError("%s:%d: unknown type %s" % (path, fl.line, fl.type_text))
                if fl.container is None and not re.fullmatch(r"\w+", fl.type_text):
                    raise TableError("%s:%d: malformed type %s" % (path, fl.line, fl.type_text))

    def check_settings(self):
        for required in self.REQUIRED_SETTINGS:
            if required not in self.model.service:
                raise TableError("%s: the service block lacks '%s'" % (self.path, required))


# ---- C++ text -------------------------------------------------------------------------------------

class Gen:
    """Writes the files of a model (files() maps each path to a function giving its text).

    A protocol flavour derives from it and overrides whole writers (structure_header,
    request_source, ...) or the hooks below, each of which answers one question:
        json_key(fl), adders(cls, fl, setflag), read_field/write_field   a field's JSON forms
        RESULT_REPLACES_LISTS                       results empty a list before reading one
        request_includes(r), request_declarations(r), request_constructor(r)
        request_base_comment(), request_specific_headers(), content_type()    the request base
        has_result_class(op, res)                   whether an outcome holds a result class
        model_source_includes(kind), timestamp_reader()                      the model sources
        error_payload_header(), modeled_error_source(), error_marshaller_base(),
        marshaller_comment(), marshaller_members(), errors_source_extra()    errors
        outcomes_includes(), client_operations(), client_call_description(), client_base_class(),
        client_extra_declarations(), client_extra_includes(), client_source_extra(),
        operation_source(op), BLANK_LINES_BEFORE_OPERATIONS, OPERATIONS_PER_SOURCE   the client
    """

    def __init__(self, model, table_path=""):
        self.m = model
        rules = model.service.get("endpoint-rules")
        self.rules_path = os.path.join(os.path.dirname(table_path), rules) if rules else None
        self.svc = model.service["name"]
        self.svc_lower = snake(self.svc)
        self.ns = model.service["namespace"].split("::")

    # types
    def cpp_elem(self, name):
        return {"string": "std::string", "int32": "int", "int64": "long long", "bool": "bool",
                "timestamp": "Tav::Utils::DateTime", "document": "Tav::Utils::Document"}.get(name, name)

    def cpp_type(self, fl):
        if fl.container == "list":
            return "std::vector<%s>" % self.cpp_elem(fl.elem)
        if fl.container == "map":
            return "std::map<std::string, %s>" % self.cpp_elem(fl.elem)
        return self.cpp_elem(fl.elem)

    def default_init(self, fl):
        if fl.container:
            return ""
        k = self.m.kind_of(fl.elem)
        if fl.elem in ("int32", "int64"):
            return "0"
        if fl.elem == "bool":
            return "false"
        if k == "enum":
            return "%s::NOT_SET" % fl.elem
        return ""

    def header_path(self, shape_name):
        return "tav/%s/model/%s.h" % (self.svc_lower, snake(shape_name))

    def guard(self, path):
        return re.sub(r"[^A-Z0-9]", "_", path.upper())

    def ns_open(self, model=True):
        parts = self.ns + (["Model"] if model else [])
        return "\n".join("namespace %s {" % p for p in parts)

    def ns_close(self, model=True):
        parts = self.ns + (["Model"] if model else [])
        return "\n".join("}  // namespace %s" % p for p in reversed(parts))

    def banner(self, what):
        return ("// %s\n// Generated by tools/gen_model.py from tools/models/%s.model: do not edit.\n"
                % (what, self.svc_lower))

    def kind_includes(self, shape):
        """Headers of the core types that only some models use."""
        if any(fl.elem == "document" for fl in shape.fields):
            return ["<%s>" % CORE_INCLUDES["document"]]
        return []

    def sensitive_lines(self, r):
        """The override that keeps a sensitive operation's bodies out of the HTTP trace (every flavour)."""
        if r.operation not in self.m.sensitive:
            return []
        return ["  // Carries a credential, token or assertion: the HTTP trace shows neither body, only sizes.",
                "  bool HasSensitiveBody() const override { return true; }"]

    def deps_of(self, shape):
        deps = []
        for fl in shape.fields:
            if self.m.kind_of(fl.elem) in ("enum", "structure") and fl.elem != shape.name:
                if fl.elem not in deps:
                    deps.append(fl.elem)
        return deps

    def model_header(self, guard, banner, includes, body):
        """A header of the model namespace: banner, guard, includes, then the body lines."""
        return ("%s#ifndef %s\n#define %s\n\n%s\n\n%s\n\n%s\n\n%s\n\n#endif\n"
                % (banner, guard, guard, "\n".join("#include %s" % i for i in includes), self.ns_open(),
                   "\n".join(body), self.ns_close()))

    # ---- accessors
    def accessors(self, cls, fl, flags):
        t = self.cpp_type(fl)
        mv = member_var(fl.key)
        k = fl.key
        simple = fl.container is None and (fl.elem in ("int32", "int64", "bool")
                                          or self.m.kind_of(fl.elem) == "enum")
        setflag = ("%sHasBeenSet = true; " % mv) if flags else ""
        out = []
        if simple:
            out.append("  %s Get%s() const { return %s; }" % (t, k, mv))
            if flags:
                out.append("  bool %sHasBeenSet() const { return %sHasBeenSet; }" % (k, mv))
            out.append("  void Set%s(%s value) { %s%s = value; }" % (k, t, setflag, mv))
            out.append("  %s& With%s(%s value) { Set%s(value); return *this; }" % (cls, k, t, k))
        else:
            out.append("  const %s& Get%s() const { return %s; }" % (t, k, mv))
            if flags:
                out.append("  bool %sHasBeenSet() const { return %sHasBeenSet; }" % (k, mv))
            out.append("  void Set%s(const %s& value) { %s%s = value; }" % (k, t, setflag, mv))
            out.append("  void Set%s(%s&& value) { %s%s = std::move(value); }" % (k, t, setflag, mv))
            out.append("  %s& With%s(const %s& value) { Set%s(value); return *this; }" % (cls, k, t, k))
            out.append("  %s& With%s(%s&& value) { Set%s(std::move(value)); return *this; }"
                       % (cls, k, t, k))
            out += self.adders(cls, fl, setflag)
        return out

    def adders(self, cls, fl, setflag):
        """The Add<Key> member of a list or map field; `setflag` is the statement that marks it set."""
        mv = member_var(fl.key)
        e = self.cpp_elem(fl.elem)
        if fl.container == "list":
            return ["  %s& Add%s(const %s& value) { %s%s.push_back(value); return *this; }"
                    % (cls, fl.key, e, setflag, mv)]
        if fl.container == "map":
            return ["  %s& Add%s(const std::string& key, const %s& value) { %s%s[key] = value; "
                    "return *this; }" % (cls, fl.key, e, setflag, mv)]
        return []

    def members(self, fl, flags):
        init = self.default_init(fl)
        out = ["  %s %s%s;" % (self.cpp_type(fl), member_var(fl.key), ("{%s}" % init) if init else "")]
        if flags:
            out.append("  bool %sHasBeenSet = false;" % member_var(fl.key))
        return out

    def json_key(self, fl):
        """The member name of a field in JSON bodies."""
        return fl.key

    # ---- writer of one field into `payload`
    def write_field(self, fl, ind="  "):
        mv = member_var(fl.key)
        key = '"%s"' % self.json_key(fl)
        lines = []
        if fl.container == "list":
            name = mv[2:]
            kind = self.m.kind_of(fl.elem)
            if kind == "structure":
                # Elements whose writer produced no member are left out of the array.
                lines.append("%sstd::vector<Tav::Utils::Json::JsonValue> %sElements;" % (ind, name))
                lines.append("%s%sElements.reserve(%s.size());" % (ind, name, mv))
                lines.append("%sfor (const auto& item : %s) {" % (ind, mv))
                lines.append("%s  Tav::Utils::Json::JsonValue element = item.Jsonize();" % ind)
                lines.append("%s  if (element.View().IsObject()) %sElements.push_back(std::move(element));"
                             % (ind, name))
                lines.append("%s}" % ind)
                lines.append("%sTav::Utils::Array<Tav::Utils::Json::JsonValue> %sList(%sElements.size());"
                             % (ind, name, name))
                lines.append("%sfor (size_t i = 0; i < %sElements.size(); ++i) %sList[i] = std::move(%sElements[i]);"
                             % (ind, name, name, name))
            else:
                lines.append("%sTav::Utils::Array<Tav::Utils::Json::JsonValue> %sList(%s.size());"
                             % (ind, name, mv))
                lines.append("%sfor (size_t i = 0; i < %s.size(); ++i) %sList[i] = %s;"
                             % (ind, mv, name, self.scalar_json("%s[i]" % mv, fl.elem)))
            lines.append("%spayload.WithArray(%s, std::move(%sList));" % (ind, key, name))
        elif fl.container == "map":
            lines.append("%sTav::Utils::Json::JsonValue %sMap;" % (ind, mv[2:]))
            lines.append("%sfor (const auto& entry : %s) {" % (ind, mv))
            kind = self.m.kind_of(fl.elem)
            if kind == "structure":
                lines.append("%s  %sMap.WithObject(entry.first, entry.second.Jsonize());" % (ind, mv[2:]))
            else:
                lines.append("%s  %sMap.WithObject(entry.first, %s);"
                             % (ind, mv[2:], self.scalar_json("entry.second", fl.elem)))
            lines.append("%s}" % ind)
            lines.append("%spayload.WithObject(%s, std::move(%sMap));" % (ind, key, mv[2:]))
        else:
            kind = self.m.kind_of(fl.elem)
            if kind == "structure":
                lines.append("%spayload.WithObject(%s, %s.Jsonize());" % (ind, key, mv))
            elif kind == "enum":
                lines.append("%spayload.WithString(%s, %sMapper::GetNameFor%s(%s));"
                             % (ind, key, fl.elem, fl.elem, mv))
            elif fl.elem == "string":
                lines.append("%spayload.WithString(%s, %s);" % (ind, key, mv))
            elif fl.elem == "int32":
                lines.append("%spayload.WithInteger(%s, %s);" % (ind, key, mv))
            elif fl.elem == "int64":
                lines.append("%spayload.WithInt64(%s, %s);" % (ind, key, mv))
            elif fl.elem == "bool":
                lines.append("%spayload.WithBool(%s, %s);" % (ind, key, mv))
            elif fl.elem == "timestamp":
                lines.append("%spayload.WithDouble(%s, %s);" % (ind, key, self.timestamp_seconds(mv)))
            elif fl.elem == "document":
                # A document holding the JSON literal null is left out; one holding nothing is {}.
                lines.append("%sif (!%s.View().IsNull()) payload.WithObject(%s, Tav::Utils::Json::JsonValue(%s.View()));"
                             % (ind, mv, key, mv))
        return lines

    def scalar_json(self, expr, elem):
        kind = self.m.kind_of(elem)
        if kind == "enum":
            return "Tav::Utils::Json::JsonValue().AsString(%sMapper::GetNameFor%s(%s))" % (elem, elem, expr)
        if elem == "timestamp":
            return "Tav::Utils::Json::JsonValue().AsDouble(%s)" % self.timestamp_seconds("(%s)" % expr)
        return {
            "string": "Tav::Utils::Json::JsonValue().AsString(%s)",
            "int32": "Tav::Utils::Json::JsonValue().AsInteger(%s)",
            "int64": "Tav::Utils::Json::JsonValue().AsInt64(%s)",
            "bool": "Tav::Utils::Json::JsonValue().AsBool(%s)",
            "document": "Tav::Utils::Json::JsonValue((%s).View())",
        }[elem] % expr

    def timestamp_seconds(self, expr):
        """The JSON number of a timestamp: seconds since the epoch with the fraction the model keeps
        (microseconds unless the service block says "json-timestamps millis")."""
        if self.m.service.get("json-timestamps", "micros") == "millis":
            return "static_cast<double>(%s.Millis()) / 1000.0" % expr
        return "%s.SecondsWithMSPrecision()" % expr

    def read_scalar(self, view_expr, elem):
        """Expression reading a value of `elem` from a JsonView expression that is the value itself."""
        kind = self.m.kind_of(elem)
        if kind == "structure":
            return "%s(%s.AsObject())" % (elem, view_expr)
        if kind == "enum":
            return "%sMapper::Get%sForName(%s.AsString())" % (elem, elem, view_expr)
        return {
            "string": "%s.AsString()",
            "int32": "%s.AsInteger()",
            "int64": "static_cast<long long>(%s.AsInt64())",
            "bool": "%s.AsBool()",
            "timestamp": "ReadTimestamp(%s.AsDouble())",
            "document": "Tav::Utils::Document(%s)",
        }[elem] % view_expr

    def read_field(self, fl, key_expr, flags, ind):
        mv = member_var(fl.key)
        lines = []
        if fl.container == "list":
            lines.append("%s{" % ind)
            lines.append("%s  const Tav::Utils::Array<Tav::Utils::Json::JsonView> items = jsonValue.GetArray(%s);"
                         % (ind, key_expr))
            lines.append("%s  for (size_t i = 0; i < items.GetLength(); ++i) {" % ind)
            lines.append("%s    %s.push_back(%s);" % (ind, mv, self.read_scalar("items[i]", fl.elem)))
            lines.append("%s  }" % ind)
            lines.append("%s}" % ind)
        elif fl.container == "map":
            lines.append("%sfor (const auto& entry : jsonValue.GetObject(%s).GetAllObjects()) {"
                         % (ind, key_expr))
            if "merge" in fl.flags and self.m.kind_of(fl.elem) == "structure":
                # The entry's own reader runs on the entry in place: members it lacks stay as they were.
                lines.append("%s  %s[entry.first] = entry.second.AsObject();" % (ind, mv))
            else:
                lines.append("%s  %s[entry.first] = %s;" % (ind, mv, self.read_scalar("entry.second", fl.elem)))
            lines.append("%s}" % ind)
        else:
            kind = self.m.kind_of(fl.elem)
            if kind == "structure":
                lines.append("%s%s = jsonValue.GetObject(%s);" % (ind, mv, key_expr))
            else:
                lines.append("%s%s = %s;" % (ind, mv,
                                             self.read_scalar("jsonValue.GetObject(%s)" % key_expr, fl.elem)))
        if flags:
            lines.append("%s%sHasBeenSet = true;" % (ind, mv))
        return lines

    # Whether a result's reader empties a list before reading the reply's (reading into a used result
    # then never doubles it).
    RESULT_REPLACES_LISTS = False

    def reader_body(self, shape, flags, alias, replace_lists=False):
        lines = []
        for fl in shape.fields:
            pascal = '"%s"' % self.json_key(fl)
            lines.append("  if (jsonValue.ValueExists(%s)) {" % pascal)
            if replace_lists and fl.container:
                lines.append("    %s.clear();" % member_var(fl.key))
            lines += self.read_field(fl, pascal, flags, "    ")
            if alias:
                lower = '"%s"' % (fl.key[0].lower() + fl.key[1:])
                lines.append("  } else if (jsonValue.ValueExists(%s)) {" % lower)
                lines += self.read_field(fl, lower, flags, "    ")
            lines.append("  }")
        return lines

    # ---- enumerations
    def enum_header(self, e):
        path = self.header_path(e.name)
        g = self.guard(path)
        members = ",\n".join("  %s = %d" % (m, i + 1) for i, m in enumerate(e.members))
        return ("%s#ifndef %s\n#define %s\n\n#include <cstdint>\n#include <string>\n\n%s\n\n"
                "enum class %s : int32_t {\n  NOT_SET = 0,\n%s\n};\n\n"
                "namespace %sMapper {\n"
                "// The member whose name hashes to the name's hash; an unknown name is kept in the SDK's\n"
                "// overflow store and becomes its hash (NOT_SET when the SDK is not started).\n"
                "%s Get%sForName(const std::string& name);\n"
                "// The member's name; an unknown value gives the name stored under it, or \"\".\n"
                "std::string GetNameFor%s(%s value);\n"
                "}  // namespace %sMapper\n\n%s\n\n#endif\n"
                % (self.banner("Enumeration %s." % e.name), g, g, self.ns_open(), e.name, members,
                   e.name, e.name, e.name, e.name, e.name, e.name, self.ns_close()))

    def enum_source(self, e):
        wire = getattr(e, "wire", {})  # wire names that differ from the member names
        out = ["namespace %sMapper {" % e.name, ""]
        for m in e.members:
            out.append("static const int %s_HASH = Tav::Utils::HashingUtils::HashString(\"%s\");" % (m, wire.get(m, m)))
        out.append("")
        out.append("%s Get%sForName(const std::string& name) {" % (e.name, e.name))
        out.append("  int hashCode = Tav::Utils::HashingUtils::HashString(name.c_str());")
        for m in e.members:
            out.append("  if (hashCode == %s_HASH) return %s::%s;" % (m, e.name, m))
        out.append("  Tav::Utils::EnumParseOverflowContainer* overflow = Tav::GetEnumOverflowContainer();")
        out.append("  if (overflow != nullptr) {")
        out.append("    overflow->StoreOverflow(hashCode, name);")
        out.append("    return static_cast<%s>(hashCode);" % e.name)
        out.append("  }")
        out.append("  return %s::NOT_SET;" % e.name)
        out.append("}")
        out.append("")
        out.append("std::string GetNameFor%s(%s value) {" % (e.name, e.name))
        out.append("  switch (value) {")
        out.append("    case %s::NOT_SET:" % e.name)
        out.append("      return {};")
        for m in e.members:
            out.append("    case %s::%s:" % (e.name, m))
            out.append("      return \"%s\";" % wire.get(m, m))
        out.append("    default:")
        out.append("      break;")
        out.append("  }")
        out.append("  Tav::Utils::EnumParseOverflowContainer* overflow = Tav::GetEnumOverflowContainer();")
        out.append("  if (overflow != nullptr) return overflow->RetrieveOverflow(static_cast<int>(value));")
        out.append("  return {};")
        out.append("}")
        out.append("")
        out.append("}  // namespace %sMapper" % e.name)
        return "\n".join(out)

    # ---- structures
    def structure_header(self, s):
        path = self.header_path(s.name)
        g = self.guard(path)
        incs = ["<map>", "<string>", "<utility>", "<vector>", "<%s>" % CORE_INCLUDES["json"],
                "<%s>" % CORE_INCLUDES["date_time"]]
        incs += ["<%s>" % self.header_path(d) for d in self.deps_of(s)]
        incs += self.kind_includes(s)
        body = ["class %s {" % s.name, " public:",
                "  %s();" % s.name,
                "  %s(Tav::Utils::Json::JsonView jsonValue);" % s.name,
                "  %s& operator=(Tav::Utils::Json::JsonView jsonValue);" % s.name,
                "  // The object of the set fields, in declaration order; no root when none is set.",
                "  Tav::Utils::Json::JsonValue Jsonize() const;", ""]
        for fl in s.fields:
            body += self.accessors(s.name, fl, True)
            body.append("")
        body.append(" private:")
        for fl in s.fields:
            body += self.members(fl, True)
        body.append("};")
        return self.model_header(g, self.banner("Structure %s." % s.name), incs, body)

    def structure_source(self, s):
        alias = "lower-case-alias" in s.flags
        out = ["%s::%s() = default;" % (s.name, s.name), "",
               "%s::%s(Tav::Utils::Json::JsonView jsonValue) { *this = jsonValue; }" % (s.name, s.name), "",
               "%s& %s::operator=(Tav::Utils::Json::JsonView jsonValue) {" % (s.name, s.name)]
        out += self.reader_body(s, True, alias)
        out += ["  return *this;", "}", "",
                "Tav::Utils::Json::JsonValue %s::Jsonize() const {" % s.name,
                "  Tav::Utils::Json::JsonValue payload;"]
        for fl in s.fields:
            out.append("  if (%sHasBeenSet) {" % member_var(fl.key))
            out += self.write_field(fl, "    ")
            out.append("  }")
        out += ["  return payload;", "}"]
        return "\n".join(out)

    # ---- requests
    def request_includes(self, r):
        incs = ["<map>", "<string>", "<utility>", "<vector>",
                "<tav/%s/%s_request.h>" % (self.svc_lower, self.svc_lower),
                "<%s>" % CORE_INCLUDES["date_time"]]
        incs += ["<%s>" % self.header_path(d) for d in self.deps_of(r)]
        return incs + self.kind_includes(r)

    def request_declarations(self, r):
        """The members a request class overrides besides its name (and the sensitive mark)."""
        return ["  std::string SerializePayload() const override;",
                "  Tav::Http::HeaderValueCollection GetRequestSpecificHeaders() const override;"]

    def request_header(self, r):
        path = self.header_path(r.name)
        base = "%s::%sRequest" % ("::".join(self.ns), self.svc)
        body = ["class %s : public %s {" % (r.name, base), " public:",
                "  %s();" % r.name, "",
                "  const char* GetServiceRequestName() const override { return \"%s\"; }" % r.operation]
        body += self.request_declarations(r)
        body += self.sensitive_lines(r) + [""]
        for fl in r.fields:
            body += self.accessors(r.name, fl, True)
            body.append("")
        body.append(" private:")
        for fl in r.fields:
            body += self.members(fl, True)
        body.append("};")
        return self.model_header(self.guard(path), self.banner("Request of the %s operation." % r.operation),
                                 self.request_includes(r), body)

    def request_constructor(self, r):
        """The request's constructor: a fresh UUID in each idempotency token."""
        tokens = [fl for fl in r.fields if "token" in fl.flags]
        if not tokens:
            return ["%s::%s() = default;" % (r.name, r.name)]
        inits = []
        for fl in tokens:
            inits.append("%s(Tav::Utils::UUID::PseudoRandomUUID())" % member_var(fl.key))
            inits.append("%sHasBeenSet(true)" % member_var(fl.key))
        return ["%s::%s()" % (r.name, r.name), "    : " + ",\n      ".join(inits) + " {}"]

    def request_source(self, r):
        out = self.request_constructor(r)
        out += ["", "std::string %s::SerializePayload() const {" % r.name,
                "  Tav::Utils::Json::JsonValue payload;"]
        for fl in r.fields:
            out.append("  if (%sHasBeenSet) {" % member_var(fl.key))
            out += self.write_field(fl, "    ")
            out.append("  }")
        out += ["  return payload.View().WriteReadable();", "}", "",
                "Tav::Http::HeaderValueCollection %s::GetRequestSpecificHeaders() const {" % r.name,
                "  Tav::Http::HeaderValueCollection headers;",
                "  headers.emplace(\"X-Crv-Target\", \"%s%s\");" % (self.m.service["target-prefix"], r.operation),
                "  return headers;", "}"]
        return "\n".join(out)

    # ---- results
    def result_header(self, r):
        path = self.header_path(r.name)
        g = self.guard(path)
        incs = ["<map>", "<string>", "<utility>", "<vector>", "<%s>" % CORE_INCLUDES["json"],
                "<%s>" % CORE_INCLUDES["result"], "<%s>" % CORE_INCLUDES["date_time"]]
        incs += ["<%s>" % self.header_path(d) for d in self.deps_of(r)]
        incs += self.kind_includes(r)
        src = "Tav::TavServiceResult<Tav::Utils::Json::JsonValue>"
        body = ["class %s {" % r.name, " public:",
                "  %s();" % r.name,
                "  %s(const %s& result);" % (r.name, src),
                "  %s& operator=(const %s& result);" % (r.name, src), ""]
        for fl in r.fields:
            body += self.accessors(r.name, fl, False)
            body.append("")
        body += ["  const std::string& GetRequestId() const { return m_requestId; }",
                 "  void SetRequestId(const std::string& value) { m_requestId = value; }",
                 "  %s& WithRequestId(const std::string& value) { SetRequestId(value); return *this; }" % r.name,
                 "", " private:"]
        for fl in r.fields:
            body += self.members(fl, False)
        body.append("  std::string m_requestId;")
        body.append("};")
        return self.model_header(g, self.banner("Result of the %s operation." % r.operation), incs, body)

    def result_source(self, r):
        src = "Tav::TavServiceResult<Tav::Utils::Json::JsonValue>"
        out = ["%s::%s() = default;" % (r.name, r.name), "",
               "%s::%s(const %s& result) { *this = result; }" % (r.name, r.name, src), "",
               "%s& %s::operator=(const %s& result) {" % (r.name, r.name, src)]
        if r.fields:
            out.append("  Tav::Utils::Json::JsonView jsonValue = result.GetPayload().View();")
            out += self.reader_body(r, False, False, self.RESULT_REPLACES_LISTS)
        out += ["  const auto& headers = result.GetHeaderValueCollection();",
                "  const auto requestId = headers.find(\"%s\");" % self.m.service["request-id-header"],
                "  if (requestId != headers.end()) m_requestId = requestId->second;",
                "  return *this;", "}"]
        return "\n".join(out)

    # ---- service request base
    def request_base_comment(self):
        return ("// Base of every request of the service: the service's headers around each\n"
                "// operation's own (the target header).\n")

    def request_specific_headers(self):
        """The request base's declaration of the operation's own headers, with its comment."""
        return ("  // The operation's own headers.\n"
                "  virtual Tav::Http::HeaderValueCollection GetRequestSpecificHeaders() const = 0;\n")

    def service_request_header(self):
        path = "tav/%s/%s_request.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        cls = "%sRequest" % self.svc
        return ("%s#ifndef %s\n#define %s\n\n#include <%s>\n#include <%s>\n#include <%s>\n\n%s\n\n"
                "%s"
                "class %s : public Tav::TavSerializableServiceRequest {\n"
                " public:\n"
                "  // The operation's headers, plus \"content-type\" and the API version unless present.\n"
                "  Tav::Http::HeaderValueCollection GetHeaders() const override {\n"
                "    Tav::Http::HeaderValueCollection headers = GetRequestSpecificHeaders();\n"
                "    if (headers.empty() || headers.find(Tav::Http::CONTENT_TYPE_HEADER) == headers.end()) {\n"
                "      headers.emplace(Tav::Http::CONTENT_TYPE_HEADER, %s);\n"
                "    }\n"
                "    headers.emplace(Tav::Http::API_VERSION_HEADER, \"%s\");\n"
                "    return headers;\n"
                "  }\n\n"
                "%s"
                "};\n\n%s\n\n#endif\n"
                % (self.banner("Request base of the %s service." % self.svc), g, g,
                   CORE_INCLUDES["request"], CORE_INCLUDES["http_types"], CORE_INCLUDES["content_types"],
                   self.ns_open(False), self.request_base_comment(), cls, self.content_type(),
                   self.m.service["api-version"], self.request_specific_headers(), self.ns_close(False)))

    def with_results(self):
        return [o for o in self.m.operations if o[2] is not NO_RESULT]

    def field_list_header(self):
        """X-macro lists of the fields of every shape, for code that handles each field alike."""
        path = "tav/%s/%s_field_list.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        p = self.svc.upper()
        out = [self.banner("The fields of the %s model's shapes." % self.svc).rstrip("\n"),
               "// For each shape S (structure, <Operation>Request, <Operation>Result) in declaration order:",
               "//   %s_FIELDS_S(X)  expands X(Key) for each of its fields" % p,
               "// and the lists of shapes: %s_STRUCTURES(X), %s_REQUESTS(X) and %s_RESULTS(X), each X(Name)" % (p, p, p),
               "// (an operation's name for requests and results; operations without a result are not in the last).",
               "#ifndef %s" % g, "#define %s" % g, ""]

        def macro(name, items):
            body = " ".join("X(%s)" % i for i in items)
            return "#define %s(X) %s" % (name, body) if body else "#define %s(X)" % name
        out.append(macro(p + "_STRUCTURES", list(self.m.structures)))
        out.append(macro(p + "_REQUESTS", [o[0] for o in self.m.operations]))
        out.append(macro(p + "_RESULTS", [o[0] for o in self.with_results()]))
        shapes = list(self.m.structures.values()) + [o[1] for o in self.m.operations] + \
            [o[2] for o in self.with_results()]
        for shape in shapes:
            out.append(macro("%s_FIELDS_%s" % (p, shape.name), [fl.key for fl in shape.fields]))
        out += ["", "#endif", ""]
        return "\n".join(out)

    def content_type(self):
        value = self.m.service.get("content-type")
        return '"%s"' % value if value else "Tav::CRVN_JSON_CONTENT_TYPE_1_1"

    # ---- files
    def files(self):
        files = {}
        inc = "include/"
        files[inc + "tav/%s/%s_request.h" % (self.svc_lower, self.svc_lower)] = self.service_request_header
        all_headers = []
        for e in self.m.enums.values():
            p = self.header_path(e.name)
            files[inc + p] = (lambda e=e: self.enum_header(e))
            all_headers.append(p)
        for s in self.m.structures.values():
            p = self.header_path(s.name)
            files[inc + p] = (lambda s=s: self.structure_header(s))
            all_headers.append(p)
        for op, req, res in self.m.operations:
            for shape, fn in ((req, self.request_header), (res, self.result_header)):
                if shape is res and not self.has_result_class(op, res):
                    continue
                p = self.header_path(shape.name)
                if inc + p in files:
                    raise TableError("%s clashes with another shape's header" % shape.name)
                files[inc + p] = (lambda shape=shape, fn=fn: fn(shape))
                all_headers.append(p)
        files[inc + "tav/%s/model/model.h" % self.svc_lower] = lambda: (
            "%s#ifndef %s\n#define %s\n\n%s\n\n#endif\n" % (
                self.banner("Every shape of the %s model." % self.svc),
                self.guard("tav/%s/model/model.h" % self.svc_lower),
                self.guard("tav/%s/model/model.h" % self.svc_lower),
                "\n".join("#include <%s>" % h for h in all_headers)))
        src = "source/%s_model_" % self.svc_lower
        if self.m.enums:
            files[src + "enums.cc"] = lambda: self.source_file(
            "Enumeration mappers", [self.enum_header_path(e) for e in self.m.enums.values()],
            [CORE_INCLUDES["hashing"], CORE_INCLUDES["sdk"], CORE_INCLUDES["overflow"]],
            [self.enum_source(e) for e in self.m.enums.values()], False, self.model_source_includes("enums"))
        if self.m.structures:
            files[src + "structures.cc"] = lambda: self.source_file(
            "Structure readers and writers", [self.header_path(s.name) for s in self.m.structures.values()],
            [], [self.structure_source(s) for s in self.m.structures.values()], True,
            self.model_source_includes("structures"))
        if self.m.operations:
            files[src + "requests.cc"] = lambda: self.source_file(
            "Request payloads and headers", [self.header_path(o[1].name) for o in self.m.operations],
            [CORE_INCLUDES["uuid"]], [self.request_source(o[1]) for o in self.m.operations], False,
            self.model_source_includes("requests"))
        if self.m.operations:
            files[src + "results.cc"] = lambda: self.source_file(
            "Result readers", [self.header_path(o[2].name) for o in self.with_results()
                               if self.has_result_class(o[0], o[2])], [],
            [self.result_source(o[2]) for o in self.with_results()], True, self.model_source_includes("results"))
        self.client_files(files)
        return files

    def has_result_class(self, op, res):
        """Whether operation `op` has a result class (a header of its own): not when its outcome
        holds Tav::NoResult."""
        return res is not NO_RESULT

    def model_source_includes(self, kind):
        """Headers that the model source of `kind` ("enums", "structures", "requests", "results")
        includes before its shapes' headers."""
        return []

    # ---- the client: errors, endpoint rules and provider, outcomes, the client class ----------------
    def svc_ns(self):
        return "::".join(self.ns)

    # How an error reply is read: the header of its payload's type, what a modeled exception is read
    # from (in words, then the expression) and the core's marshaller the service's one extends.
    def error_payload_header(self):
        return "tav/core/utils/json/json_serializer.h"

    def modeled_error_source(self):
        return "JSON payload", "GetJsonPayload().View()"

    def error_marshaller_base(self):
        return "JsonErrorMarshaller"

    def errors_header(self):
        svc = self.svc
        path = "tav/%s/%s_errors.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        enumerators = ",\n".join("  %s = %d" % (e[0], e[2]) for e in self.m.errors)
        payload, read = self.modeled_error_source()
        return ("%s#ifndef %s\n#define %s\n\n#include <tav/core/client/core_errors.h>\n"
                "#include <tav/core/client/tav_error.h>\n#include <%s>\n\n%s\n\n"
                "// The service's own errors; values below 129 are the core's (Tav::Client::CoreErrors) with\n"
                "// the same numbers, and an error carries either kind as its number.\n"
                "enum class %sErrors : int32_t {\n%s\n};\n\n"
                "// An error of the service's operations, from which a modeled exception can be read.\n"
                "class %sError : public Tav::Client::TAVError<%sErrors> {\n"
                " public:\n"
                "  using Tav::Client::TAVError<%sErrors>::TAVError;\n"
                "  %sError() = default;\n"
                "  %sError(const Tav::Client::TAVError<%sErrors>& rhs) : Tav::Client::TAVError<%sErrors>(rhs) {}\n"
                "  %sError(Tav::Client::TAVError<%sErrors>&& rhs) : Tav::Client::TAVError<%sErrors>(std::move(rhs)) {}\n\n"
                "  // The modeled exception read from the error's %s, whatever the error's type.\n"
                "  template <typename T>\n"
                "  T GetModeledError() const {\n"
                "    return T(%s);\n"
                "  }\n"
                "};\n\n"
                "namespace %sErrorMapper {\n"
                "// The service error of a name (matched by its hash), or UNKNOWN (100), not retryable.\n"
                "Tav::Client::TAVError<Tav::Client::CoreErrors> GetErrorForName(const char* errorName);\n"
                "}  // namespace %sErrorMapper\n\n%s\n\n#endif\n"
                % (self.banner("Errors of the %s service." % svc), g, g, self.error_payload_header(),
                   self.ns_open(False), svc, enumerators, svc, svc, svc, svc, svc, svc, svc, svc, svc, svc, payload,
                   read, svc, svc, self.ns_close(False)))

    def errors_source(self):
        svc = self.svc
        out = ["%s\n#include <tav/%s/%s_errors.h>\n#include <tav/%s/%s_error_marshaller.h>\n"
               "#include <tav/core/utils/hashing_utils.h>\n" % (self.banner("Errors of the %s service." % svc),
                                                              self.svc_lower, self.svc_lower, self.svc_lower,
                                                              self.svc_lower)]
        out.append(self.ns_open(False))
        out.append("namespace %sErrorMapper {\n" % svc)
        for e in self.m.errors:
            out.append("static const int %s_HASH = Tav::Utils::HashingUtils::HashString(\"%s\");" % (e[0], e[1]))
        out.append("\nTav::Client::TAVError<Tav::Client::CoreErrors> GetErrorForName(const char* errorName) {")
        out.append("  const int hashCode = Tav::Utils::HashingUtils::HashString(errorName);")
        for e in self.m.errors:
            out.append("  if (hashCode == %s_HASH) {" % e[0])
            out.append("    return Tav::Client::TAVError<Tav::Client::CoreErrors>(")
            out.append("        static_cast<Tav::Client::CoreErrors>(%sErrors::%s), %s);" % (svc, e[0],
                                                                                      "true" if e[3] else "false"))
            out.append("  }")
        out.append("  return Tav::Client::TAVError<Tav::Client::CoreErrors>(Tav::Client::CoreErrors::UNKNOWN, false);")
        out.append("}\n\n}  // namespace %sErrorMapper" % svc)
        out.append(self.ns_close(False))
        out.append("\nnamespace Tav {\nnamespace Client {\n")
        out.append("TAVError<CoreErrors> %sErrorMarshaller::FindErrorByName(const char* errorName) const {" % svc)
        out.append("  TAVError<CoreErrors> error = %s::%sErrorMapper::GetErrorForName(errorName);" % (self.svc_ns(), svc))
        out.append("  if (error.GetErrorType() != CoreErrors::UNKNOWN) return error;")
        out.append("  return TAVErrorMarshaller::FindErrorByName(errorName);")
        out.append("}\n\n}  // namespace Client\n}  // namespace Tav\n")
        return "\n".join(out) + self.errors_source_extra()

    def errors_source_extra(self):
        """Text after the error mapper and the marshaller's name lookup."""
        return ""

    def marshaller_comment(self):
        return "// Reads error replies of the service: its own error names first, then the core's.\n"

    def marshaller_members(self):
        """Members the service's error marshaller declares besides FindErrorByName."""
        return ""

    def marshaller_header(self):
        svc = self.svc
        path = "tav/%s/%s_error_marshaller.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        return ("%s#ifndef %s\n#define %s\n\n#include <tav/core/client/tav_error_marshaller.h>\n\n"
                "namespace Tav {\nnamespace Client {\n\n"
                "%s"
                "class %sErrorMarshaller : public %s {\n"
                " public:\n"
                "  TAVError<CoreErrors> FindErrorByName(const char* errorName) const override;\n"
                "%s"
                "};\n\n}  // namespace Client\n}  // namespace Tav\n\n#endif\n"
                % (self.banner("Error marshaller of the %s service." % svc), g, g, self.marshaller_comment(), svc,
                   self.error_marshaller_base(), self.marshaller_members()))

    def rules_header(self):
        svc = self.svc
        path = "tav/%s/%s_endpoint_rules.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        return ("%s#ifndef %s\n#define %s\n\n#include <cstddef>\n\n%s\n\n"
                "// The endpoint rule set of the service, compact JSON text.\n"
                "class %sEndpointRules {\n"
                " public:\n"
                "  static const size_t RulesBlobStrLen;\n"
                "  static const size_t RulesBlobSize;\n"
                "  static const char* GetRulesBlob();\n"
                "};\n\n%s\n\n#endif\n"
                % (self.banner("Endpoint rules of the %s service." % svc), g, g, self.ns_open(False), svc,
                   self.ns_close(False)))

    def rules_source(self):
        svc = self.svc
        with open(self.rules_path, encoding="utf-8") as f:
            text = f.read().strip()
        try:
            json.loads(text)
        except ValueError as e:
            raise TableError("%s is not valid JSON: %s" % (self.rules_path, e))
        # Split the text into string-literal pieces (the compiler joins them).
        pieces = [text[i:i + 100] for i in range(0, len(text), 100)]
        literal = "\n".join('    "%s"' % p.replace("\\", "\\\\").replace('"', '\\"') for p in pieces)
        return ("%s\n#include <tav/%s/%s_endpoint_rules.h>\n\n%s\n\nnamespace {\nconst char kRules[] =\n%s;\n}  // namespace\n\n"
                "const size_t %sEndpointRules::RulesBlobStrLen = %d;\n"
                "const size_t %sEndpointRules::RulesBlobSize = %d;\n"
                "const char* %sEndpointRules::GetRulesBlob() { return kRules; }\n\n%s\n"
                % (self.banner("Endpoint rules of the %s service." % svc), self.svc_lower, self.svc_lower,
                   self.ns_open(False), literal, svc, len(text.encode()), svc, len(text.encode()) + 1, svc,
                   self.ns_close(False)))

    def provider_header(self):
        svc = self.svc
        path = "tav/%s/%s_endpoint_provider.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        return ("%s#ifndef %s\n#define %s\n\n#include <memory>\n\n#include <tav/core/client/client_configuration.h>\n"
                "#include <tav/core/endpoint/endpoint_provider.h>\n#include <tav/%s/%s_endpoint_rules.h>\n\n"
                "%s\nnamespace Endpoint {\n\n"
                "using %sEndpointProviderBase = Tav::Endpoint::EndpointProviderBase<Tav::Client::GenericClientConfiguration<false>,\n"
                "    Tav::Endpoint::BuiltInParameters, Tav::Endpoint::ClientContextParameters>;\n\n"
                "// Resolves the service's endpoints with its rule set.\n"
                "class %sEndpointProvider\n"
                "    : public Tav::Endpoint::DefaultEndpointProvider<Tav::Client::GenericClientConfiguration<false>,\n"
                "                                                    Tav::Endpoint::BuiltInParameters,\n"
                "                                                    Tav::Endpoint::ClientContextParameters> {\n"
                " public:\n"
                "  %sEndpointProvider()\n"
                "      : DefaultEndpointProvider(%sEndpointRules::GetRulesBlob(), %sEndpointRules::RulesBlobSize) {}\n"
                "};\n\n}  // namespace Endpoint\n%s\n\n#endif\n"
                % (self.banner("Endpoint provider of the %s service." % svc), g, g, self.svc_lower, self.svc_lower,
                   self.ns_open(False), svc, svc, svc, svc, svc, self.ns_close(False)))

    def outcomes_header(self):
        svc = self.svc
        path = "tav/%s/%s_service_client_model.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        lines = ["using %sOutcome = Tav::Utils::Outcome<%s, %s::%sError>;"
                 % (op, op + "Result" if self.has_result_class(op, res) else "Tav::NoResult", self.svc_ns(), svc)
                 for op, _, res in sorted(self.m.operations, key=lambda o: o[0])]
        return ("%s#ifndef %s\n#define %s\n\n%s\n\n%s\n\n%s\n\n%s\n\n#endif\n"
                % (self.banner("Outcomes of the %s service's operations." % svc), g, g,
                   "\n".join("#include <%s>" % h for h in self.outcomes_includes()), self.ns_open(),
                   "\n".join(lines), self.ns_close()))

    def outcomes_includes(self):
        return ["tav/core/utils/outcome.h", "tav/%s/%s_errors.h" % (self.svc_lower, self.svc_lower),
                "tav/core/tav_service_result.h", "tav/%s/model/model.h" % self.svc_lower]

    # ---- the client class
    def client_operations(self):
        """The operations the client has a member function for (every one here)."""
        return self.m.operations

    def operation_list_header(self):
        path = "tav/%s/%s_operation_list.h" % (self.svc_lower, self.svc_lower)
        g = self.guard(path)
        names = [op for op, _, _ in sorted(self.client_operations(), key=lambda o: o[0])]
        body = " \\\n".join("  X(%s)" % n for n in names)
        return ("%s// Every operation of the client, in interface order, for code that handles each one alike:\n"
                "//   #define X(Name) ... Model::Name##Request ... Name(...) ...\n"
                "//   %s_OPERATIONS(X)\n#ifndef %s\n#define %s\n\n#define %s_OPERATIONS(X) \\\n%s\n\n#endif\n"
                % (self.banner("The operations of the %s service." % self.svc), self.svc.upper(), g, g,
                   self.svc.upper(), body))

    def client_call_description(self):
        """How each operation of the client travels, for the class comment."""
        return "each a signed JSON 1.1 POST through the\n// SDK's request pipeline."

    def client_base_class(self):
        """The SDK client class of the protocol that the client derives from."""
        return "Tav::Client::TAVJsonClient"

    def client_base_header(self):
        """The header that declares client_base_class()."""
        return "tav/core/client/tav_json_client.h"

    def client_extra_declarations(self):
        """Members the client declares after OverrideEndpoint."""
        return ""

    def client_header(self):
        svc = self.svc
        cls = self.m.service["client-class"]
        path = "tav/%s/%s.h" % (self.svc_lower, snake(cls))
        g = self.guard(path)
        ops = sorted(self.client_operations(), key=lambda o: o[0])
        decls = "\n".join("  virtual Model::%sOutcome %s(const Model::%sRequest& request) const;" % (o[0], o[0], o[0])
                          for o in ops)
        cfg = "Tav::Client::GenericClientConfiguration<false>"
        prov = "std::shared_ptr<Endpoint::%sEndpointProviderBase>" % svc
        return ("""%s#ifndef %s
#define %s

#include <cstdint>
#include <memory>
#include <string>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/client/client_with_async_template_methods.h>
#include <%s>
#include <tav/core/utils/threading/executor.h>
#include <tav/%s/%s_endpoint_provider.h>
#include <tav/%s/%s_service_client_model.h>

%s

// The service's client: one operation per member function, %s Operations may run on any number of threads; the destructor (or the SDK's
// shut-down) waits for the ones in flight up to the request time-out.
class %s : public %s, public Tav::Client::ClientWithAsyncTemplateMethods<%s> {
 public:
  using BASECLASS = %s;
  static constexpr const char SERVICE_NAME[] = "%s";
  static constexpr const char ALLOCATION_TAG[] = "%s";

  // With the default credentials chain.
  explicit %s(const %s& clientConfiguration = %s(),
              %s endpointProvider = nullptr);
  %s(const Tav::Auth::TAVCredentials& credentials, %s endpointProvider,
     const %s& clientConfiguration = %s());
  %s(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
     %s endpointProvider, const %s& clientConfiguration = %s());
  // With a new endpoint provider over the service's rule set.
  %s(const Tav::Client::ClientConfiguration& clientConfiguration);
  %s(const Tav::Auth::TAVCredentials& credentials, const Tav::Client::ClientConfiguration& clientConfiguration);
  %s(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
     const Tav::Client::ClientConfiguration& clientConfiguration);
  ~%s() override;

%s

  // Points every later operation at `endpoint` ("https://" is put in front of a bare host).
  void OverrideEndpoint(const std::string& endpoint);
%s  %s& accessEndpointProvider();

 private:
  friend class Tav::Client::ClientWithAsyncTemplateMethods<%s>;
  void init(const %s& clientConfiguration);

  %s m_clientConfiguration;
  std::shared_ptr<Tav::Utils::Threading::Executor> m_executor;
  %s m_endpointProvider;
};

%s

#endif
""" % (self.banner("Client of the %s service." % svc), g, g, self.client_base_header(), self.svc_lower,
       self.svc_lower, self.svc_lower,
       self.svc_lower, self.ns_open(False), self.client_call_description(), cls, self.client_base_class(), cls,
       self.client_base_class(), self.m.service["signing-name"], cls,
       cls, cfg, cfg, prov, cls, prov, cfg, cfg, cls, prov, cfg, cfg, cls, cls, cls, cls, decls,
       self.client_extra_declarations(), prov, cls, cfg, cfg, prov, self.ns_close(False)))

    def client_source(self):
        svc = self.svc
        cls = self.m.service["client-class"]
        cfg = "Tav::Client::GenericClientConfiguration<false>"
        prov = "std::shared_ptr<Endpoint::%sEndpointProviderBase>" % svc
        name = self.m.service["client-name"]
        signer = ("std::make_shared<Tav::Client::TAVAuthV4Signer>(%s, SERVICE_NAME, "
                  "Tav::Region::ComputeSignerRegion(clientConfiguration.region))")
        marsh = "std::make_shared<Tav::Client::%sErrorMarshaller>()" % svc
        chain = "std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>()"
        simple = "std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(credentials)"
        ctor = []
        forms = [
            ("const %s& clientConfiguration, %s endpointProvider" % (cfg, prov), chain, "std::move(endpointProvider)"),
            ("const Tav::Auth::TAVCredentials& credentials, %s endpointProvider, const %s& clientConfiguration"
             % (prov, cfg), simple, "std::move(endpointProvider)"),
            ("const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider, %s endpointProvider, "
             "const %s& clientConfiguration" % (prov, cfg), "credentialsProvider", "std::move(endpointProvider)"),
            ("const Tav::Client::ClientConfiguration& clientConfiguration", chain,
             "std::make_shared<Endpoint::%sEndpointProvider>()" % svc),
            ("const Tav::Auth::TAVCredentials& credentials, const Tav::Client::ClientConfiguration& clientConfiguration",
             simple, "std::make_shared<Endpoint::%sEndpointProvider>()" % svc),
            ("const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider, "
             "const Tav::Client::ClientConfiguration& clientConfiguration", "credentialsProvider",
             "std::make_shared<Endpoint::%sEndpointProvider>()" % svc),
        ]
        for params, creds, provider in forms:
            ctor.append("%s::%s(%s)\n    : BASECLASS(clientConfiguration, %s, %s),\n"
                        "      m_clientConfiguration(clientConfiguration),\n"
                        "      m_executor(clientConfiguration.executor),\n"
                        "      m_endpointProvider(%s) {\n  init(m_clientConfiguration);\n}\n"
                        % (cls, cls, params, signer % creds, marsh, provider))
        ops = [self.operation_source(op) for op, _, _ in self.operation_groups()[0]]
        return ("""%s
%s#include <tav/%s/%s.h>

#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>
#include <tav/core/region.h>
#include <tav/%s/%s_error_marshaller.h>

%s

%s
%s::~%s() {
  ShutdownSdkClient(this, -1);
}

void %s::init(const %s& clientConfiguration) {
  RegisterWithSdk(this);
  SetServiceClientName("%s");
  if (!m_endpointProvider) {
    TAV_LOG_FATAL(SERVICE_NAME, "Unexpected nullptr: m_endpointProvider");
    return;
  }
  m_endpointProvider->InitBuiltInParameters(clientConfiguration);
}

void %s::OverrideEndpoint(const std::string& endpoint) {
  const auto provider = LoadEndpointProvider(m_endpointProvider);
  if (!provider) {
    TAV_LOG_FATAL(SERVICE_NAME, "Unexpected nullptr: m_endpointProvider");
    return;
  }
  provider->OverrideEndpoint(endpoint);
}

%s& %s::accessEndpointProvider() { return m_endpointProvider; }
%s%s
%s%s
""" % (self.banner("Client of the %s service." % svc),
       "".join("#include <%s>\n" % h for h in self.client_extra_includes()), self.svc_lower, snake(cls),
       self.svc_lower, self.svc_lower, self.ns_open(False), "\n".join(ctor), cls, cls, cls, cfg, name, cls, prov,
       cls, "\n" * self.BLANK_LINES_BEFORE_OPERATIONS, "\n".join(ops), self.client_source_extra(),
       self.ns_close(False)))

    def client_extra_includes(self):
        """Headers the client's sources include besides the SDK's (hand-written request checks)."""
        return []

    def client_source_extra(self):
        """Members the client source defines after its first operations."""
        return ""

    # Blank lines between the client's own members and its first operations in the client source.
    BLANK_LINES_BEFORE_OPERATIONS = 1

    def operation_source(self, op):
        """The member function of operation `op`."""
        cls = self.m.service["client-class"]
        return ("Model::%sOutcome %s::%s(const Model::%sRequest& request) const {\n"
                "  return RunOperation<Model::%sOutcome>(\n"
                "      \"%s\", GetServiceClientName(), GetTelemetryProvider(), m_endpointProvider, request,\n"
                "      NoRequestCheck(), [&](const Tav::Endpoint::TAVEndpoint& endpoint) {\n"
                "        return Model::%sOutcome(\n"
                "            MakeRequest(request, endpoint, Tav::Http::HttpMethod::HTTP_POST, Tav::Auth::SIGV4_SIGNER));\n"
                "      });\n}\n" % (op, cls, op, op, op, op, op))

    # Each operation instantiates the shared call sequence anew, which is costly to compile: a client
    # with many operations is written as several sources of at most this many operations each, so
    # that a build on few cores compiles them side by side and no single source holds up the rest.
    # <service>_client.cc holds the constructors and the first operations in name order,
    # <service>_client_operations_<n>.cc (n from 2) the next ones each.
    OPERATIONS_PER_SOURCE = 14

    def operation_groups(self):
        ops = sorted(self.client_operations(), key=lambda o: o[0])
        n = self.OPERATIONS_PER_SOURCE
        return [ops[i:i + n] for i in range(0, len(ops), n)] or [[]]

    def client_operations_source(self, index):
        """The operations of group `index` (from 1) in a source of their own."""
        cls = self.m.service["client-class"]
        group = self.operation_groups()[index]
        includes = ["tav/%s/%s.h" % (self.svc_lower, snake(cls)), "tav/core/auth/signer/tav_auth_v4_signer.h"]
        includes += self.client_extra_includes()
        ops = [self.operation_source(op) for op, _, _ in group]
        return "%s\n%s\n\n%s\n\n%s\n%s\n" % (
            self.banner("Operations %s to %s of the %s client." % (group[0][0], group[-1][0], self.svc)),
            "\n".join("#include <%s>" % h for h in includes), self.ns_open(False), "\n".join(ops),
            self.ns_close(False))

    def client_files(self, files):
        inc = "include/tav/%s/" % self.svc_lower
        src = "source/%s_" % self.svc_lower
        if self.m.errors:
            files[inc + "%s_errors.h" % self.svc_lower] = self.errors_header
            files[inc + "%s_error_marshaller.h" % self.svc_lower] = self.marshaller_header
            files[src + "errors.cc"] = self.errors_source
        if self.rules_path:
            files[inc + "%s_endpoint_rules.h" % self.svc_lower] = self.rules_header
            files[inc + "%s_endpoint_provider.h" % self.svc_lower] = self.provider_header
            files[src + "endpoint_rules.cc"] = self.rules_source
        if "client-class" in self.m.service:
            if not self.m.errors or not self.rules_path:
                raise TableError("a client needs its errors and its endpoint rules")
            cls = self.m.service["client-class"]
            files[inc + "%s_service_client_model.h" % self.svc_lower] = self.outcomes_header
            files[inc + "%s.h" % snake(cls)] = self.client_header
            files[inc + "%s_operation_list.h" % self.svc_lower] = self.operation_list_header
            files[inc + "%s_field_list.h" % self.svc_lower] = self.field_list_header
            files[src + "client.cc"] = self.client_source
            for index in range(1, len(self.operation_groups())):
                files[src + "client_operations_%d.cc" % (index + 1)] = (
                    lambda index=index: self.client_operations_source(index))

    def enum_header_path(self, e):
        return self.header_path(e.name)

    def timestamp_reader(self):
        """The helper that the readers of a model source call on a timestamp (ReadTimestamp)."""
        return ("namespace {\n"
                "// Seconds since the epoch, to whole milliseconds truncated toward zero.\n"
                "inline Tav::Utils::DateTime ReadTimestamp(double seconds) {\n"
                "  return Tav::Utils::DateTime(static_cast<int64_t>(seconds * 1000.0));\n"
                "}\n"
                "}  // namespace\n\n")

    def source_file(self, what, headers, extra, bodies, timestamps, leading=()):
        """A model source: the `leading` headers, the shapes' `headers`, the `extra` ones, then the
        bodies in the model namespace (after the timestamp reader when `timestamps` and a body reads
        one)."""
        helper = self.timestamp_reader() if timestamps and any("ReadTimestamp(" in b for b in bodies) else ""
        return ("%s\n%s\n\n%s\n\n%s%s\n\n%s\n" % (
            self.banner("%s of the %s model." % (what, self.svc)),
            "\n".join("#include <%s>" % h for h in list(leading) + headers + extra),
            self.ns_open(), helper, "\n\n".join(bodies), self.ns_close()))


def protocol_module(path):
    """The generator module of the table's protocol, or None for JSON 1.1 ("protocol json").

    A table whose service block says "protocol <name>" for another protocol is read and written by
    gen_model_<name without "-">.py beside this file, which offers parse(path) (through a subclass
    of Parser) and Generator (a subclass of Gen), overriding their hooks."""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            m = re.fullmatch(r"\s+protocol\s+([a-z][a-z0-9-]*)\s*(#.*)?", raw.rstrip("\n"))
            if m:
                break
        else:
            return None
    if m.group(1) == "json":
        return None
    import importlib
    sys.modules.setdefault("gen_model", sys.modules[__name__])
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        return importlib.import_module("gen_model_" + m.group(1).replace("-", ""))
    except ImportError:
        raise TableError("%s: no generator for the protocol %s" % (path, m.group(1)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("table")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--out")
    args = ap.parse_args()
    try:
        module = protocol_module(args.table)
        model = (module.parse if module else parse)(args.table)
        gen = (module.Generator if module else Gen)(model, args.table)
        files = gen.files()
    except TableError as e:
        print("gen_model.py: %s" % e, file=sys.stderr)
        return 1
    if args.list:
        print("\n".join(sorted(files)))
        return 0
    if not args.out:
        ap.error("--out or --list is required")
    for rel, make in files.items():
        path = os.path.join(args.out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        text = make()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
