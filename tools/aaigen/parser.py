"""Reads the interface description into a Model (see idl/aai.idl for the grammar).

Only the syntax is checked here; what the declarations mean is resolved and checked by check.py.
Doc comments ('##' lines) are syntax: each must stand directly above a declaration that carries
one, and becomes that declaration's `doc`.
"""
from __future__ import annotations

import re
from typing import Dict, List, Optional, Tuple

from .model import (DescriptionError, Enum, External, Field, Interface, ListType, Loc, Method, Model, Param, Record,
                    Service, TypeRef)

_TOKEN = re.compile(r"""
    (?P<space>[ \t\r]+) | (?P<newline>\n) | (?P<doc>\#\#[^\n]*) | (?P<comment>\#[^\n]*) |
    (?P<string>"[^"\n]*") | (?P<number>\d+) |
    (?P<name>[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*) |
    (?P<punct>[{}();,=])
""", re.VERBOSE)


_CARRIERS = "an enum, record, field, vector, list, interface or method"


class _Doc:
    """A doc comment: its '##' lines, the first at `loc`, until the parser hands it to a declaration."""

    def __init__(self, loc: Loc):
        self.loc = loc
        self.last_line = loc.line
        self.lines: List[str] = []
        self.taken = False

    def add(self, comment: str, line: int) -> None:
        text = comment[2:].rstrip()
        self.lines.append(text[1:] if text.startswith(" ") else text)
        self.last_line = line

    @property
    def text(self) -> str:
        return "\n".join(self.lines).strip("\n")


class _Tokens:
    def __init__(self, text: str, file: str):
        self.file = file
        self.items: List[Tuple[str, str, int]] = []
        self.docs: Dict[int, _Doc] = {}   # by the index of the token directly below
        pending: Optional[_Doc] = None     # the doc comment being read, not yet followed by a token
        line, pos, line_has_token = 1, 0, False
        while pos < len(text):
            m = _TOKEN.match(text, pos)
            if not m:
                raise DescriptionError(Loc(file, line), f"unexpected character {text[pos]!r}")
            kind = m.lastgroup
            if kind == "newline":
                line += 1
                line_has_token = False
            elif kind == "doc":
                if line_has_token:
                    raise DescriptionError(Loc(file, line), "a doc comment ('##') stands on lines of its own, "
                                                            "directly above what it describes")
                if pending and pending.last_line != line - 1:
                    _dangling(pending)
                pending = pending or _Doc(Loc(file, line))
                pending.add(m.group(), line)
            elif kind == "comment":
                if pending:
                    _dangling(pending)
            elif kind != "space":
                if pending:
                    if pending.last_line != line - 1:
                        _dangling(pending)
                    self.docs[len(self.items)] = pending
                    pending = None
                self.items.append((kind, m.group(), line))
                line_has_token = True
            pos = m.end()
        if pending:
            _dangling(pending)
        self.i = 0
        self.last_line = line

    def doc(self, index: int = None) -> str:
        """The doc comment directly above the token at `index` (by default the next one), taken."""
        d = self.docs.get(self.i if index is None else index)
        if d is None:
            return ""
        d.taken = True
        return d.text

    def refuse_untaken_docs(self) -> None:
        for d in self.docs.values():
            if not d.taken:
                _dangling(d)

    def loc(self) -> Loc:
        line = self.items[self.i][2] if self.i < len(self.items) else self.last_line
        return Loc(self.file, line)

    def peek(self, value: str = None) -> bool:
        if self.i >= len(self.items):
            return False
        return value is None or self.items[self.i][1] == value

    def take(self, kind: str = None, value: str = None) -> str:
        if self.i >= len(self.items):
            raise DescriptionError(self.loc(), f"unexpected end of file, expected {value or kind}")
        k, v, _ = self.items[self.i]
        if (kind and k != kind) or (value and v != value):
            raise DescriptionError(self.loc(), f"expected {value or kind}, found {v!r}")
        self.i += 1
        return v

    def accept(self, value: str) -> bool:
        if self.peek(value):
            self.i += 1
            return True
        return False

    def name(self) -> str:
        return self.take("name")

    def string(self) -> str:
        return self.take("string")[1:-1]

    def number(self) -> int:
        return int(self.take("number"))


def parse_file(path: str, display_name: str = None) -> Model:
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), display_name or path)


def _dangling(doc: _Doc) -> None:
    raise DescriptionError(doc.loc, f"a doc comment ('##') must stand directly above {_CARRIERS}")


def parse(text: str, file: str) -> Model:
    """The model as written, not yet resolved nor checked."""
    t = _Tokens(text, file)
    namespace = None
    model = Model()
    while t.peek():
        loc, start = t.loc(), t.i
        word = t.name()
        doc = t.doc(start) if word in ("enum", "record", "vector", "list", "interface") else ""
        if word == "namespace":
            namespace = t.name()
            t.take(value=";")
        elif word == "service":
            if model.service is not None:
                raise DescriptionError(loc, f"a second 'service' declaration (the first: {model.service.loc})")
            model.service = _service(t, namespace or "", loc)
        elif word == "external":
            model.externals.append(_external(t, loc))
        elif word == "enum":
            model.enums.append(_enum(t, loc, doc))
        elif word == "record":
            model.records.append(_record(t, loc, doc))
        elif word in ("vector", "list"):
            name = t.name()
            t.take(value="of")
            element = TypeRef(t.name(), t.loc())
            t.take(value=";")
            model.lists.append(ListType(name, word == "list", element, loc, doc))
        elif word == "interface":
            model.interfaces.append(_interface(t, loc, doc))
        else:
            raise DescriptionError(loc, f"unknown declaration '{word}'")
    t.refuse_untaken_docs()
    if model.service is None:
        raise DescriptionError(Loc(file, 1), "no 'service' declaration")
    model.service.namespace = namespace or model.service.namespace
    return model


def _service(t: _Tokens, namespace: str, loc: Loc) -> Service:
    server = t.string()
    t.take(value="version")
    version = t.string()
    t.take(value="checksum")
    checksum = t.string()
    t.take(value="root")
    root = t.name()
    t.take(value="modules")
    modules = [t.string()]
    while t.accept(","):
        modules.append(t.string())
    t.take(value=";")
    return Service(namespace, server, version, checksum, root, modules, loc)


def _external(t: _Tokens, loc: Loc) -> External:
    name = t.name()
    kind = t.name()
    if kind not in ("enum", "value"):
        raise DescriptionError(loc, f"external '{name}': expected 'enum' or 'value', found '{kind}'")
    qualified = t.name()
    t.take(value="header")
    header = t.string()
    external = External(name, kind == "enum", qualified, header, loc)
    if kind == "enum" and t.accept("{"):
        while not t.accept("}"):
            external.values.append(t.name())
            if not t.peek("}"):
                t.take(value=",")
    elif kind == "value" and t.accept("{"):
        # The fields a tool gives it by: its constructor's arguments, in order.
        while not t.accept("}"):
            floc = t.loc()
            type_ref = TypeRef(t.name(), floc)
            external.fields.append(Field(t.name(), type_ref, False, floc))
            t.take(value=";")
    elif kind == "value" and t.accept("of"):
        external.element = TypeRef(t.name(), t.loc())
    t.take(value=";")
    return external


def _enum(t: _Tokens, loc: Loc, doc: str) -> Enum:
    name = t.name()
    t.take(value="{")
    values = []
    while not t.accept("}"):
        values.append((t.name(), t.loc()))
        if not t.peek("}"):
            t.take(value=",")
    return Enum(name, [v for v, _ in values], loc, [l for _, l in values], doc)


def _record(t: _Tokens, loc: Loc, doc: str) -> Record:
    name = t.name()
    t.take(value="{")
    fields = []
    while not t.accept("}"):
        floc, fdoc = t.loc(), t.doc()
        optional, secret = _field_words(t)
        type_ref = TypeRef(t.name(), floc)
        fields.append(Field(t.name(), type_ref, optional, floc, secret, fdoc))
        t.take(value=";")
    return Record(name, fields, loc, doc)


def _field_words(t: _Tokens):
    """A field's "optional" and "secret", in either order."""
    optional = secret = False
    while True:
        if not optional and t.accept("optional"):
            optional = True
        elif not secret and t.accept("secret"):
            secret = True
        else:
            return optional, secret


def _interface(t: _Tokens, loc: Loc, doc: str) -> Interface:
    name = t.name()
    t.take(value="home")
    home = t.name()
    if home not in ("service", "client"):
        raise DescriptionError(loc, f"interface '{name}': home must be 'service' or 'client', not '{home}'")
    release = None
    if t.accept("release"):
        release = t.number()
    t.take(value="{")
    methods = []
    while not t.accept("}"):
        mloc, mdoc = t.loc(), t.doc()
        sensitive = t.accept("sensitive")
        result_secret = t.accept("secret")
        result_name = t.name()
        mname = t.name()
        t.take(value="(")
        params = []
        while not t.accept(")"):
            ploc = t.loc()
            secret = t.accept("secret")
            ptype = TypeRef(t.name(), ploc)
            params.append(Param(t.name(), ptype, ploc, secret))
            if not t.peek(")"):
                t.take(value=",")
        method_id = t.number() if t.accept("=") else None
        t.take(value=";")
        result = None if result_name == "void" else TypeRef(result_name, mloc)
        methods.append(Method(mname, params, result, not sensitive, method_id, mloc, result_secret, mdoc))
    return Interface(name, home == "service", release, methods, loc, doc)
