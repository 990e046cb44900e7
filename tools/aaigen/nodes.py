"""The generated text of each declaration, for every file it appears in: one function per kind of
declaration (enumeration, record, list, interface, and the service itself).

Each function returns its pieces keyed by (generated file, hole of that file's frame); files.py
puts the pieces of all declarations together. The shapes are in the template of each generated
file (templates/<file>.in), the spellings in cpp.py; what is here decides which piece goes where.
"""
from __future__ import annotations

from typing import Dict, List, Tuple

from . import cpp, docs
from .model import (ENUM, EXTERNAL, INTERFACE, LIST, PRIMITIVE, RECORD, Enum, External, Field, Interface, ListType,
                    Method, Model, Record)
from .template import render

Pieces = Dict[Tuple[str, str], str]

TYPES_H = "include/aai/types.h"
VALUECODECS_H = "include/aai/detail/valuecodecs.h"
MARSHALLERS_H = "include/aai/marshallers.h"
STRUCTIMPL_CPP = "src/aaistructimpl.cpp"
TOSTRING_CPP = "src/aai_tostring.cpp"
MARSHALLER_CPP = "src/aaimarshaller.cpp"
INTERFACES_H = "include/aai/interfaces.h"
INTERFACES_CPP = "src/aaiinterfaces.cpp"
BROKER_H = "include/aai/broker.h"
BROKER_CPP = "src/aaibroker.cpp"
TRAITS_H = "include/aai/detail/traits.h"
SERVICE_H = "include/aai/detail/service.h"
METHODS_H = "include/aai/methods.h"
METHODS_CPP = "src/aaimethods.cpp"
PROXIES_H = "include/aai/proxies.h"
PROXY_CPP = "src/aaiproxy.cpp"
STUBS_H = "include/aai/stubs.h"
STUB_CPP = "src/aaistub.cpp"
REFERENCES_H = "include/aai/references.h"
REFERENCE_CPP = "src/aaireference.cpp"
CALLTEXT_CPP = "src/aaicalltext.cpp"
CATALOG_CPP = "src/aaicatalog.cpp"
INVOKE_CPP = "src/aaiinvoke.cpp"
REPORTING_CPP = "src/aaireporting.cpp"
DOUBLES_H = "include/aai/doubles.h"
MOCKS_H = "include/aai/testing/mocks.h"

_STREAM = "std::shared_ptr<proglibs::ipc2::ByteStream> stream"
_HANDLER = "std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler"
_BROKERS = "std::shared_ptr<InterfaceBrokers> brokers"


def _explicit(args: List[str]) -> str:
    return "explicit " if len(args) == 1 else ""


# ---------------------------------------------------------------------------------------------
# The service: what each file says once


def service(model: Model) -> Dict[str, Dict[str, str]]:
    """The values of each file's frame that no single declaration gives."""
    s = model.service
    ns = s.namespace
    common = dict(banner=cpp.BANNER, namespace=ns)
    frames = {path: dict(common) for path in ALL_FILES}
    frames[TYPES_H]["includes"] = _includes(model)
    root = model.root
    frames[SERVICE_H].update(
        root=root.name, server=cpp.c_string(s.server_name), root_wire=cpp.c_string(root.wire_name),
        version=cpp.c_string(s.version), checksum=cpp.c_string(s.checksum), module=cpp.c_string(model.module),
        modules=", ".join(cpp.c_string(m) for m in s.modules), module_count=str(len(s.modules)))
    frames[CATALOG_CPP].update(
        server=cpp.c_string(s.server_name), version=cpp.c_string(s.version), root=cpp.c_string(root.name),
        externals=[_catalog_external(x) for x in model.externals],
        external_tables=cpp.blocks(_catalog_external_tables(x) for x in model.externals if x.values or x.fields))
    frames[INVOKE_CPP]["externals"] = cpp.blocks(_external_maker(model, x) for x in model.externals if x.fields)
    return frames


def _catalog_external_tables(x: External) -> str:
    if x.values:
        return render(CATALOG_CPP, "texts", name=x.name, texts=[f"{cpp.c_string(t)}," for t in x.texts])
    fields = [f"{{{cpp.c_string(f.name)}, {cpp.c_string(f.name)}, {_catalog_type(f.type)}, false, false, \"\"}},"
              for f in x.fields]
    return render(CATALOG_CPP, "fields", name=x.name, fields=fields)


def _external_maker(model: Model, x: External) -> str:
    """A sibling library's value made of its fields' values, by its constructor."""
    qualified = cpp.relative(x.qualified, model.service.namespace)
    reads = [f"FromValue<{cpp.type_of(model, f.type)}>(value.items.at({n}))" for n, f in enumerate(x.fields)]
    return render(INVOKE_CPP, "external", qualified=qualified,
                  make=cpp.lines(cpp.call(f"return {qualified}", reads, ";", indent=8)))


def _catalog_external(x: External) -> str:
    texts = f"TableOf(k{x.name}Texts)" if x.values else "{}"
    fields = f"TableOf(k{x.name}Fields)" if x.fields else "{}"
    values = [cpp.c_string(x.name), cpp.c_string(x.qualified), cpp.boolean(x.is_enum), texts, fields]
    if x.element:
        values.append(_catalog_type(x.element))
    return "{" + ", ".join(values) + "},"


def _includes(model: Model) -> List[str]:
    """The standard and sibling headers that the public declarations need, and no more."""
    refs = [f.type for r in model.records for f in r.fields] + [lst.element for lst in model.lists]
    std = {"<cstdint>", "<iosfwd>", "<memory>", "<string>"}
    if any(f.optional for r in model.records for f in r.fields):
        std.add("<optional>")
    if model.lists:
        std.add("<vector>")
    ours = {'"aai/tostring.h"'}
    ours |= {f'"{r.target.header}"' for r in refs if r.kind == EXTERNAL}
    return [f"#include {h}" for h in sorted(std)] + [""] + [f"#include {h}" for h in sorted(ours)]


# ---------------------------------------------------------------------------------------------
# Enumerations


def enum(model: Model, e: Enum) -> Pieces:
    name = e.name
    return {
        (TYPES_H, "enums"): render(TYPES_H, "enum", name=name, doc=docs.comment(e.doc),
                                   enumerators=[f"{text} = {n}," for n, text in enumerate(e.texts)]),
        (MARSHALLERS_H, "marshallers"): _marshaller_declaration(e, is_enum=True),
        (TOSTRING_CPP, "tables"): render(TOSTRING_CPP, "enum_table", name=name,
                                         texts=[f"{cpp.c_string(t)}," for t in e.texts]),
        (TOSTRING_CPP, "enums"): render(TOSTRING_CPP, "enum", name=name, first=e.texts[0],
                                        function=f"{model.service.namespace}::FromString"),
        (MARSHALLER_CPP, "marshallers"): _marshaller_definition(e, is_enum=True),
        (CATALOG_CPP, "texts"): render(CATALOG_CPP, "texts", name=name,
                                       texts=[f"{cpp.c_string(t)}," for t in e.texts]),
        (CATALOG_CPP, "enumerations"): _catalog_entry(
            [cpp.c_string(name), f"TableOf(k{name}Texts)"], e.doc, indent=4),
    }


def _marshaller_declaration(t, is_enum: bool) -> str:
    # Enumerations have neither brokers to pass on nor anything to gain from a reference.
    value = f"{t.name} value" if is_enum else f"const {t.name}& value"
    brokers = [] if is_enum else [_BROKERS]
    return render(
        MARSHALLERS_H, "marshaller", name=t.name,
        encode=cpp.call("static void Encode", [_STREAM, value, _HANDLER] + brokers, ";", indent=4),
        decode=cpp.call(f"static {t.name} Decode", [_STREAM, _HANDLER] + brokers, ";", indent=4),
        size=f"static int SizeOf({value});")


def _marshaller_definition(t, is_enum: bool) -> str:
    name = t.name
    value = f"{name} value" if is_enum else f"const {name}& value"
    brokers = [] if is_enum else ["detail::Brokers brokers"]
    return render(
        MARSHALLER_CPP, "marshaller", name=name,
        encode=cpp.call(f"void {name}Marshaller::Encode",
                        ["detail::Stream stream", value, "detail::Handler handler"] + brokers, " {"),
        decode=cpp.call(f"{name} {name}Marshaller::Decode",
                        ["detail::Stream stream", "detail::Handler handler"] + brokers, " {"),
        size=f"int {name}Marshaller::SizeOf({value}) {{",
        context="{handler, detail::kNoBrokers}" if is_enum else "{handler, brokers}")


# ---------------------------------------------------------------------------------------------
# Records


def record(model: Model, r: Record) -> Pieces:
    name = r.name
    args = [f"{cpp.stored(model, f)} {f.name}" for f in r.fields]
    optional = [f.name for f in r.fields if f.optional]
    doc = f"{name}: {len(r.fields)} fields"
    doc += f"; optional: {', '.join(optional)}." if optional else ", none optional."
    secrets = [f.name for f in r.fields if f.secret]
    if secrets:
        doc += f" Secret, masked in ToMaskedString: {', '.join(secrets)}."
    moved = [cpp.moved(f.name, f.type) for f in r.fields]
    names = [f.name for f in r.fields]
    return {
        (TYPES_H, "values"): render(
            TYPES_H, "record", name=name,
            doc=docs.comment(r.doc, doc),
            ctor=cpp.call(f"{_explicit(args)}{name}", args, ";", indent=4),
            accessors=cpp.blocks(_accessor_declarations(model, f) for f in r.fields)),
        (VALUECODECS_H, "impls"): render(
            VALUECODECS_H, "impl", name=name,
            field_infos=[f"{{{cpp.c_string(f.label)}, {cpp.boolean(f.secret)}}}," for f in r.fields],
            members=[line for f in r.fields for line in cpp.member(model, f)],
            member_pointers=cpp.call("static constexpr auto kMembers = std::make_tuple",
                                     [f"&{name}Impl::{n}" for n in names], ";", indent=4)),
        (VALUECODECS_H, "codecs"): render(VALUECODECS_H, "record_codec", name=name),
        (MARSHALLERS_H, "marshallers"): _marshaller_declaration(r, is_enum=False),
        (STRUCTIMPL_CPP, "records"): render(
            STRUCTIMPL_CPP, "record", name=name,
            ctor=cpp.call(f"{name}::{name}", args) + _ctor_initializer(r, moved),
            copy_assign=cpp.call(f"{name}& {name}::operator=", [f"const {name}& other"], " {"),
            accessors=cpp.blocks(_accessor_definitions(model, r, f) for f in r.fields)),
        (TOSTRING_CPP, "tostrings"): render(TOSTRING_CPP, "tostring", name=name),
        (MARSHALLER_CPP, "codecs"): render(MARSHALLER_CPP, "record_codec", name=name),
        (MARSHALLER_CPP, "marshallers"): _marshaller_definition(r, is_enum=False),
        **_catalog_record_pieces(r),
    }


def _accessor_declarations(model: Model, f: Field) -> str:
    section = "optional_accessors" if f.optional else "accessors"
    values = dict(type=cpp.type_of(model, f.type), accessor=cpp.accessor(f))
    if f.optional:
        values["param"] = cpp.param_type(model, f.type)
    return cpp.lines(docs.comment(f.doc, indent=4) + [render(TYPES_H, section, **values)])


def _accessor_definitions(model: Model, r: Record, f: Field) -> str:
    values = dict(record=r.name, type=cpp.type_of(model, f.type), accessor=cpp.accessor(f), field=f.name,
                  value=cpp.moved("value", f.type))
    if f.optional:
        or_default = cpp.call(f"{values['type']} {r.name}::getOrDefault{cpp.accessor(f)}",
                              [f"{cpp.param_type(model, f.type)} defaultValue"], " const {")
        return render(STRUCTIMPL_CPP, "optional_accessors", or_default=or_default,
                      getter=f"{model.service.namespace}::{r.name}::get{cpp.accessor(f)}", **values)
    return render(STRUCTIMPL_CPP, "accessors", **values)


def _ctor_initializer(r: Record, moved: List[str]) -> List[str]:
    """impl_ made from the moved-in arguments: on one line when it fits, else one argument a line
    under the first, else the arguments packed on lines of their own."""
    head = f"    : impl_(std::make_shared<{r.name}Impl>({r.name}Impl{{"
    tail = "})) {}"
    line = f"{head}{', '.join(moved)}{tail}"
    if len(line) <= cpp.WIDTH:
        return [line]
    pad = " " * len(head)
    aligned = [f"{head}{moved[0]},"] + [f"{pad}{m}," for m in moved[1:-1]] + [f"{pad}{moved[-1]}{tail}"]
    if all(len(a) <= cpp.WIDTH for a in aligned):
        return aligned
    lines, current = [head], ""
    for n, m in enumerate(moved):
        piece = m + ("," if n < len(moved) - 1 else tail)
        candidate = f"{current} {piece}" if current else piece
        if current and 10 + len(candidate) > cpp.WIDTH:
            lines.append(" " * 10 + current)
            candidate = piece
        current = candidate
    return lines + [" " * 10 + current]


# ---------------------------------------------------------------------------------------------
# Lists


def list_type(model: Model, t: ListType) -> Pieces:
    name = t.name
    pieces = {
        (TYPES_H, "values"): render(TYPES_H, "list_class" if t.is_class else "vector_name", name=name,
                                    element=cpp.type_of(model, t.element), doc=docs.comment(t.doc)),
        (MARSHALLERS_H, "marshallers"): _marshaller_declaration(t, is_enum=False),
        (TOSTRING_CPP, "lists"): render(TOSTRING_CPP, "list_text", name=name),
        (TOSTRING_CPP, "tostrings"): render(TOSTRING_CPP, "tostring", name=name),
        (MARSHALLER_CPP, "marshallers"): _marshaller_definition(t, is_enum=False),
        (CATALOG_CPP, "lists"): _catalog_entry(
            [cpp.c_string(name), _catalog_type(t.element), cpp.boolean(t.is_class)], t.doc, indent=4),
    }
    if t.is_class:
        pieces[(VALUECODECS_H, "codecs")] = render(VALUECODECS_H, "list_codec", name=name)
    return pieces


# ---------------------------------------------------------------------------------------------
# Interfaces


def interface(model: Model, i: Interface) -> Pieces:
    name, wire, ns = i.name, i.wire_name, model.service.namespace
    is_root = i.name == model.service.root
    # The proxy and the stub carry the first sentence of the interface's doc, the interface all of it.
    summary = docs.comment(docs.summary(i.doc))
    pure_virtual = [(m.doc, _signature(model, m, f"virtual {cpp.result_type(model, m)} {m.name}", " = 0;"))
                    for m in i.methods]
    return {
        (INTERFACES_H, "forward"): f"class {name};",
        (INTERFACES_H, "interfaces"): render(
            INTERFACES_H, "interface", name=name, doc=docs.comment(i.doc),
            methods=docs.declarations(pure_virtual, indent=4),
            connector=render(INTERFACES_H, "root_connector", name=name) if is_root else ""),
        (INTERFACES_CPP, "interfaces"): render(INTERFACES_CPP, "interface", name=name),
        (BROKER_H, "operations"): render(BROKER_H, "operations", name=name, wire=wire),
        (BROKER_CPP, "operations"): render(BROKER_CPP, "operations", name=name, wire=wire),
        (TRAITS_H, "traits"): render(TRAITS_H, "traits", name=name, wire=wire, namespace=ns,
                                     home=cpp.boolean(i.home_is_service)),
        (METHODS_H, "tables"): render(METHODS_H, "table", name=name, wire=wire,
                                      entries=_method_entries(i), all=_method_list(i)),
        (METHODS_CPP, "interfaces"): f"TableOf<{wire}Methods>(),",
        (PROXIES_H, "classes"): render(PROXIES_H, "proxy", name=name, wire=wire, doc=summary,
                                       methods=[line for m in i.methods
                                                for line in _signature(model, m, f"{cpp.result_type(model, m)} {m.name}",
                                                                       " override;")]),
        (PROXY_CPP, "methods"): cpp.blocks(_proxy_method(model, i, m) for m in i.methods),
        (STUBS_H, "classes"): render(STUBS_H, "stub", name=name, wire=wire, doc=summary),
        (STUB_CPP, "stubs"): render(
            STUB_CPP, "stub", stub=f"{wire}Stub", namespace=ns,
            cases=cpp.lines(render(STUB_CPP, "case_method", constant=cpp.method_constant(m), name=name,
                                   method=m.name) for m in i.methods)),
        (REFERENCES_H, "classes"): render(REFERENCES_H, "reference", name=name, wire=wire),
        (REFERENCE_CPP, "references"): render(REFERENCE_CPP, "reference", name=name, wire=wire),
        **_double_pieces(model, i),
        **_call_text_pieces(model, i),
        **_catalog_interface_pieces(i),
        **_invoke_pieces(model, i),
        **_reporting_pieces(model, i),
    }


def _signature(model: Model, m: Method, head: str, tail: str, indent: int = 4) -> List[str]:
    return cpp.call(head, cpp.params(model, m), tail, indent=indent)


def _method_entries(i: Interface) -> List[str]:
    def entry(constant: str, wire_id: int, send_flag: bool, method: str) -> List[str]:
        head = f"static constexpr MethodInfo {constant}{{"
        values = f"{wire_id}, {cpp.boolean(send_flag)}, {cpp.c_string(i.name)}, {cpp.c_string(method)}}};"
        if 4 + len(head) + len(values) <= cpp.WIDTH:
            return [head + values]
        return [head, "    " + values]
    entries = [entry(cpp.RELEASE_CONSTANT, i.release_id, True, "release")]
    entries += [entry(cpp.method_constant(m), m.id, m.send_flag, m.name) for m in i.methods]
    return [line for lines in entries for line in lines]


def _method_list(i: Interface) -> List[str]:
    terms = [f"&{cpp.method_constant(m)}" for m in i.methods]
    out, line = [], ""
    for term in terms:
        candidate = f"{line} {term}," if line else f"{term},"
        if 8 + len(candidate) > cpp.WIDTH:
            out.append(line)
            candidate = f"{term},"
        line = candidate
    return out + [line]


def _proxy_method(model: Model, i: Interface, m: Method) -> str:
    proxy = f"{i.wire_name}Proxy"
    result = cpp.result_type(model, m)
    head = _signature(model, m, f"{result} {proxy}::{m.name}", " {", indent=0)
    constant = f"Methods::{cpp.method_constant(m)}"
    args = [p.name for p in m.params]
    if m.result is None:
        body = cpp.call("core_.CallVoid", [constant] + args, ";", indent=4)
    else:
        site = f'{{__FILE__, __LINE__, "{model.service.namespace}::{proxy}::{m.name}"}}'
        body = cpp.call(f"return core_.Call<{result}>", [site, constant] + args, ";", indent=4)
    return render(PROXY_CPP, "call", head=head, call=body)


# ---------------------------------------------------------------------------------------------
# Each request's arguments and each reply's result, read in wire order (call log, capture masking)


def _call_text_pieces(model: Model, i: Interface) -> Pieces:
    def cases(section: str, reads) -> str:
        methods = [render(CALLTEXT_CPP, "method", wire=i.wire_name, constant=cpp.method_constant(m),
                          arguments=reads(m)) for m in i.methods]
        return render(CALLTEXT_CPP, section, name=i.name, wire=i.wire_name,
                      methods=[line for text in methods for line in text.splitlines()])
    return {
        (CALLTEXT_CPP, "argument_cases"): cases(
            "interface", lambda m: [_value_read(model, p.type, p.name, p.secret) for p in m.params]),
        (CALLTEXT_CPP, "result_cases"): cases(
            "result_interface",
            lambda m: [_value_read(model, m.result, None, m.result_secret)] if m.result else []),
    }


def _value_read(model: Model, t, name, secret: bool) -> str:
    """The visitor's read of one value: an argument by its name, a result without one."""
    label = cpp.c_string(name) if name else "nullptr"
    if t.kind == INTERFACE:
        return f'v.Reference({label});'
    reader = "Secret" if secret else "Value"
    return f'v.template {reader}<{cpp.type_of(model, t)}>({label});'


# ---------------------------------------------------------------------------------------------
# The catalog: the description as constant data for tools


_CATALOG_KINDS = {PRIMITIVE: "kPrimitive", ENUM: "kEnumeration", RECORD: "kRecord", LIST: "kList",
                  EXTERNAL: "kExternal", INTERFACE: "kInterface"}


def _catalog_type(ref) -> str:
    if ref is None:
        return '{"void", kVoid}'
    return f"{{{cpp.c_string(ref.name)}, {_CATALOG_KINDS[ref.kind]}}}"


def _catalog_arguments(m: Method) -> str:
    # An array of no entries cannot be declared: a method without arguments has the empty table.
    return f"TableOf(kArguments{m.id})" if m.params else "{}"


def _catalog_entry(values: List[str], doc: str, indent: int) -> str:
    """{values..., "doc"}: packed on as few lines as fit, each aligned after the '{'; a doc longer
    than a line is written as literals one to a line below the values."""
    literals = cpp.string_literals(docs.plain(doc), cpp.WIDTH - indent - 3)
    items = values + literals
    lines, current = [], ""
    for n, item in enumerate(items):
        # Literals one after the other make one string: no comma between them.
        piece = item + ("}," if n == len(items) - 1 else "" if n >= len(values) else ",")
        candidate = f"{current} {piece}" if current else piece
        if current and (indent + 1 + len(candidate) > cpp.WIDTH or (len(literals) > 1 and n >= len(values))):
            lines.append(current)
            candidate = piece
        current = candidate
    lines.append(current)
    return "\n".join(("{" if n == 0 else " ") + text for n, text in enumerate(lines))


def _catalog_record_pieces(r: Record) -> Pieces:
    fields = [_catalog_entry([cpp.c_string(f.name), cpp.c_string(f.label), _catalog_type(f.type),
                              cpp.boolean(f.optional), cpp.boolean(f.secret)], f.doc, indent=4) for f in r.fields]
    return {
        (CATALOG_CPP, "records"): _catalog_entry([cpp.c_string(r.name), f"TableOf(k{r.name}Fields)"], r.doc, indent=4),
        (CATALOG_CPP, "fields"): render(CATALOG_CPP, "fields", name=r.name, fields=fields),
    }


def _catalog_interface_pieces(i: Interface) -> Pieces:
    arguments = [render(CATALOG_CPP, "arguments", id=str(m.id), arguments=[
        f"{{{cpp.c_string(p.name)}, {_catalog_type(p.type)}, {cpp.boolean(p.secret)}}}," for p in m.params])
        for m in i.methods if m.params]
    methods = [_catalog_entry([cpp.c_string(m.name), str(m.id), cpp.boolean(m.send_flag),
                               _catalog_arguments(m), _catalog_type(m.result),
                               cpp.boolean(m.result_secret)], m.doc, indent=4) for m in i.methods]
    return {
        (CATALOG_CPP, "interfaces"): _catalog_entry(
            [cpp.c_string(i.name), cpp.boolean(i.home_is_service), str(i.release_id),
             f"TableOf(k{i.wire_name}Methods)"], i.doc, indent=4),
        (CATALOG_CPP, "methods"): render(CATALOG_CPP, "methods", wire=i.wire_name, methods=methods,
                                         arguments=cpp.blocks(arguments) + "\n\n" if arguments else ""),
    }


# ---------------------------------------------------------------------------------------------
# Calls by method id with spelled-out arguments, and the client's objects that report their calls


def _invoke_pieces(model: Model, i: Interface) -> Pieces:
    # Only the service's objects are reached from a client; a client's own are never called so.
    if not i.home_is_service:
        return {}
    cases = []
    for m in i.methods:
        reads = [f"FromValue<{cpp.type_of(model, p.type)}>(arguments[{n}])" for n, p in enumerate(m.params)]
        head = f"const {cpp.result_type(model, m)} result = target.{m.name}" if m.result else f"target.{m.name}"
        call = cpp.call(head, reads, ";", indent=8)
        cases.append(render(INVOKE_CPP, "result" if m.result else "call",
                            entry=f"{i.wire_name}Methods::{cpp.method_constant(m)}", name=i.name, call=call))
    return {(INVOKE_CPP, "cases"): cpp.lines(cases)} if cases else {}


def _reporting_pieces(model: Model, i: Interface) -> Pieces:
    # The service's objects are the service's to implement; a client's are what a tool hands over.
    if i.home_is_service:
        return {}
    methods = [render(REPORTING_CPP, "method", head=cpp.lines(_signature(model, m, f"{cpp.result_type(model, m)} {m.name}",
                                                                         " override {", indent=4)),
                      report=_report(i, m)) for m in i.methods]
    return {
        (REPORTING_CPP, "classes"): render(REPORTING_CPP, "class", name=i.name, wire=i.wire_name,
                                           methods=cpp.blocks(methods)),
        (REPORTING_CPP, "makers"): render(REPORTING_CPP, "maker", name=i.name, wire=i.wire_name),
    }


def _report(i: Interface, m: Method) -> str:
    arguments = [f"Argument({cpp.c_string(p.name)}, {p.name}, {cpp.boolean(p.secret)})" for p in m.params]
    entry = f"{i.wire_name}Methods::{cpp.method_constant(m)}"
    lines = cpp.call("Report", [entry] + arguments, ";", indent=8)
    if m.result:
        lines.append("return {};")
    return cpp.lines(lines)


ALL_FILES = [TYPES_H, VALUECODECS_H, MARSHALLERS_H, STRUCTIMPL_CPP, TOSTRING_CPP, MARSHALLER_CPP, INTERFACES_H,
             INTERFACES_CPP, BROKER_H, BROKER_CPP, TRAITS_H, SERVICE_H, METHODS_H, METHODS_CPP, PROXIES_H, PROXY_CPP,
             STUBS_H, STUB_CPP, REFERENCES_H, REFERENCE_CPP, CALLTEXT_CPP, CATALOG_CPP, INVOKE_CPP, REPORTING_CPP,
             DOUBLES_H,
             MOCKS_H]


# ---------------------------------------------------------------------------------------------
# Test doubles of each interface: a do-nothing implementation and a GoogleMock class


def _double_pieces(model: Model, i: Interface) -> Pieces:
    return {
        (DOUBLES_H, "classes"): render(DOUBLES_H, "double", name=i.name, wire=i.wire_name,
                                       methods=[line for m in i.methods for line in _null_method(model, m)]),
        (MOCKS_H, "classes"): render(MOCKS_H, "mock", name=i.name, wire=i.wire_name,
                                     methods=[line for m in i.methods for line in _mock_method(model, m)]),
    }


def _null_method(model: Model, m: Method) -> List[str]:
    # The names stay, commented out, to say what each argument is to whoever overrides the method.
    params = [f"{cpp.param_type(model, p.type)} /*{p.name}*/" for p in m.params]
    body = " override { return {}; }" if m.result else " override {}"
    return cpp.call(f"{cpp.result_type(model, m)} {m.name}", params, body, indent=4)


def _mock_method(model: Model, m: Method) -> List[str]:
    """MOCK_METHOD(result, name, (params), (override)); the arguments wrapped under the '(' of the
    argument list when the line is too long."""
    result = cpp.macro_argument(cpp.result_type(model, m))
    params = [f"{cpp.macro_argument(cpp.param_type(model, p.type))} {p.name}" for p in m.params]
    line = f"MOCK_METHOD({result}, {m.name}, ({', '.join(params)}), (override));"
    if 4 + len(line) <= cpp.WIDTH:
        return [line]
    head = "MOCK_METHOD("
    pad = " " * len(head)
    wrapped = cpp.call("", params, ", (override));", indent=4 + len(pad))
    return [f"{head}{result}, {m.name},"] + [pad + part for part in wrapped]
