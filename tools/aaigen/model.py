"""The model between the parser and the emitters: what the description says, and nothing more.

The model knows no target language: how a type is spelt in C++ is cpp.py's business. It is filled
by the parser, then resolved and checked by check.py; emitters read only this module's classes and
never see tokens or text of the description.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import List, Optional


class DescriptionError(Exception):
    """An error in the description, reported as 'file:line: error: message'."""

    def __init__(self, loc: "Loc", message: str):
        super().__init__(f"{loc}: error: {message}")


@dataclass(frozen=True)
class Loc:
    file: str
    line: int

    def __str__(self) -> str:
        return f"{self.file}:{self.line}"


# Kinds of type a TypeRef can resolve to.
PRIMITIVE, ENUM, RECORD, LIST, EXTERNAL, INTERFACE = "primitive", "enum", "record", "list", "external", "interface"

PRIMITIVES = ("int", "bool", "string")


@dataclass
class TypeRef:
    name: str
    loc: Loc
    kind: str = ""            # one of the kinds above, set when the model is resolved
    target: object = None     # the Enum, Record, ListType, External or Interface named


# The `doc` of an enumeration, record, field, list, interface or method: its doc comment (the '##'
# lines written directly above it) without the '##' and the one blank after it, line for line as
# written, an empty line between paragraphs; "" when it has none. Emitters reflow it.
@dataclass
class Enum:
    name: str
    values: List[str]
    loc: Loc
    value_locs: List[Loc] = field(default_factory=list)
    doc: str = ""             # its doc comment, see above

    def text(self, value: str) -> str:
        return f"{self.name.upper()}_{value}"

    @property
    def texts(self) -> List[str]:
        return [self.text(v) for v in self.values]


def label_of(field_name: str) -> str:
    """fullyQualifiedDomainName -> fully_qualified_domain_name."""
    return re.sub(r"([A-Z])", lambda m: "_" + m.group(1).lower(), field_name)


@dataclass
class Field:
    name: str
    type: TypeRef
    optional: bool
    loc: Loc
    secret: bool = False      # never shown in a masked text form (logs, tools)
    doc: str = ""

    @property
    def label(self) -> str:
        """The field's name in the record's text form."""
        return label_of(self.name)


@dataclass
class Record:
    name: str
    fields: List[Field]
    loc: Loc
    doc: str = ""


@dataclass
class ListType:
    name: str
    is_class: bool            # a type of its own (list) or only another name for a sequence (vector)
    element: TypeRef
    loc: Loc
    doc: str = ""


@dataclass
class External:
    """A type of a sibling library: its header declares it and provides its codec."""
    name: str
    is_enum: bool
    qualified: str            # its full name, as the sibling library spells it
    header: str
    loc: Loc
    # How a tool gives one, when the description says: an enumeration's values (texts as an Enum's);
    # a value's fields, the arguments of its constructor in order; or, for a value that is a
    # std::vector, its elements' type.
    values: List[str] = field(default_factory=list)
    fields: List["Field"] = field(default_factory=list)
    element: Optional[TypeRef] = None

    @property
    def texts(self) -> List[str]:
        return [f"{self.name.upper()}_{v}" for v in self.values]


@dataclass
class Param:
    name: str
    type: TypeRef
    loc: Loc
    secret: bool = False


@dataclass
class Method:
    name: str
    params: List[Param]
    result: Optional[TypeRef]  # None for void
    send_flag: bool
    id: Optional[int]          # None when the description gives none (an error once checked)
    loc: Loc
    result_secret: bool = False
    doc: str = ""


@dataclass
class Interface:
    name: str                 # IUsersAndGroupsServer
    home_is_service: bool
    release_id: Optional[int]
    methods: List[Method]
    loc: Loc
    doc: str = ""

    @property
    def wire_name(self) -> str:
        return self.name[1:]

    @property
    def sensitive_methods(self) -> List[Method]:
        return [m for m in self.methods if not m.send_flag]


@dataclass
class Service:
    namespace: str
    server_name: str
    version: str
    checksum: str
    root: str
    modules: List[str]
    loc: Loc


@dataclass
class Model:
    service: Optional[Service] = None
    externals: List[External] = field(default_factory=list)
    enums: List[Enum] = field(default_factory=list)
    records: List[Record] = field(default_factory=list)
    lists: List[ListType] = field(default_factory=list)
    interfaces: List[Interface] = field(default_factory=list)

    @property
    def root(self) -> Interface:
        return next(i for i in self.interfaces if i.name == self.service.root)

    @property
    def module(self) -> str:
        """The library's own module: the last part of its namespace."""
        return self.service.namespace.split("::")[-1]

    def value_types_in_dependency_order(self):
        """Records and lists in description order, each moved after the types it contains."""
        pending = sorted(self.records + self.lists, key=lambda t: (t.loc.file, t.loc.line))
        done, out = set(), []

        def deps(t):
            refs = [f.type for f in t.fields] if isinstance(t, Record) else [t.element]
            return [r.target for r in refs if r.kind in (RECORD, LIST)]

        def visit(t, stack=()):
            if t.name in done:
                return
            if t.name in stack:
                raise DescriptionError(t.loc, f"'{t.name}' contains itself")
            for d in deps(t):
                visit(d, stack + (t.name,))
            done.add(t.name)
            out.append(t)

        for t in pending:
            visit(t)
        return out
