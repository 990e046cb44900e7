"""Resolves the names of a parsed description and checks everything about it, in one pass.

Whatever the emitters rely on is checked here and nowhere else, each refusal a DescriptionError at
the line that causes it: the meaning of the declarations, the wire ids (against the recorded ids
of idl/aai.ids), and what C++ cannot hold. After check() the emitters may assume a sound model.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import cpp
from .model import (ENUM, EXTERNAL, INTERFACE, LIST, PRIMITIVE, PRIMITIVES, RECORD, DescriptionError, Loc, Model)

# Id 0 is the root object's connect request.
CONNECT_ID = 0


@dataclass
class RecordedIds:
    """The ids that have crossed the wire: 'IName id' for an interface's release request and
    'IName.method id' for a method. An entry whose method is gone stays, so its id is never reused."""
    path: str
    ids: Dict[str, Tuple[int, Loc]] = field(default_factory=dict)

    @property
    def by_id(self) -> Dict[int, str]:
        return {i: key for key, (i, _) in self.ids.items()}


_RECORDED_LINE = re.compile(r"([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)?)[ \t]+(\d+)")


def read_recorded_ids(path: str, display: str) -> RecordedIds:
    recorded = RecordedIds(display)
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            loc = Loc(display, number)
            m = _RECORDED_LINE.fullmatch(text)
            if not m:
                raise DescriptionError(loc, f"expected 'Interface id' or 'Interface.method id', found {text!r}")
            key, wire_id = m.group(1), int(m.group(2))
            if key in recorded.ids:
                raise DescriptionError(loc, f"'{key}' is recorded twice (first at {recorded.ids[key][1]})")
            if wire_id in recorded.by_id:
                raise DescriptionError(loc, f"id {wire_id} is recorded twice (first for '{recorded.by_id[wire_id]}')")
            recorded.ids[key] = (wire_id, loc)
    return recorded


def recorded_ids_text(model: Model, recorded: Optional[RecordedIds]) -> str:
    """The record of ids after this description: its ids, and those of methods it no longer has."""
    entries = {key: wire_id for key, wire_id, _ in _wire_ids(model)}
    for key, (wire_id, _) in (recorded.ids.items() if recorded else ()):
        entries.setdefault(key, wire_id)
    lines = [f"{key} {wire_id}" for key, wire_id in sorted(entries.items(), key=lambda e: e[1])]
    return _RECORDED_HEADER + "\n".join(lines) + "\n"


_RECORDED_HEADER = """\
# The wire ids that have been handed out, written by 'tools/aaigen.py --update-ids'. The generator
# refuses a description that gives one of these names another id, or one of these ids to another
# name, unless run with --allow-id-change. Entries of removed methods stay, so that their ids are
# never handed out again.
"""


def check(model: Model, recorded: Optional[RecordedIds] = None, allow_id_change: bool = False) -> Model:
    """Resolves and checks the model in place; raises DescriptionError at the first fault."""
    _check_service(model)
    _check_declarations(model)
    _resolve(model)
    _check_interfaces(model)
    _check_doc_references(model)
    _check_ids(model, recorded, allow_id_change)
    _check_cpp_names(model)
    model.value_types_in_dependency_order()  # raises on a type that contains itself
    return model


# ---------------------------------------------------------------------------------------------
# The service and the declarations


def _check_service(model: Model) -> None:
    service = model.service
    if model.module not in service.modules:
        raise DescriptionError(service.loc, f"the module list must name this library's module '{model.module}'")
    root = next((i for i in model.interfaces if i.name == service.root), None)
    if root is None:
        raise DescriptionError(service.loc, f"root interface '{service.root}' is not declared")
    if not root.home_is_service:
        raise DescriptionError(root.loc, f"root interface '{root.name}' must live in the service")


def _check_declarations(model: Model) -> None:
    for enum in model.enums:
        if not enum.values:
            raise DescriptionError(enum.loc, f"enum '{enum.name}' has no values")
        _unique([(v, loc) for v, loc in zip(enum.values, enum.value_locs)], f"enum '{enum.name}': value")
    for record in model.records:
        if not record.fields:
            raise DescriptionError(record.loc, f"record '{record.name}' has no fields")
        _unique([(f.name, f.loc) for f in record.fields], f"record '{record.name}': field")
    for i in model.interfaces:
        if not i.methods:
            raise DescriptionError(i.loc, f"interface '{i.name}' has no methods")
        _unique([(m.name, m.loc) for m in i.methods], f"interface '{i.name}': method")
        for m in i.methods:
            _unique([(p.name, p.loc) for p in m.params], f"{i.name}.{m.name}: parameter")


def _unique(named: List[Tuple[str, Loc]], what: str) -> None:
    seen = set()
    for name, loc in named:
        if name in seen:
            raise DescriptionError(loc, f"{what} '{name}' appears twice")
        seen.add(name)


def _resolve(model: Model) -> None:
    table = {}
    for kind, items in ((EXTERNAL, model.externals), (ENUM, model.enums), (RECORD, model.records),
                        (LIST, model.lists), (INTERFACE, model.interfaces)):
        for item in items:
            if item.name in table or item.name in PRIMITIVES or item.name == "void":
                raise DescriptionError(item.loc, f"'{item.name}' is declared twice")
            table[item.name] = (kind, item)

    def resolve(ref, allow_interface: bool, where: str) -> None:
        if ref.name in PRIMITIVES:
            ref.kind = PRIMITIVE
            return
        if ref.name not in table:
            raise DescriptionError(ref.loc, f"unknown type '{ref.name}' in {where}")
        ref.kind, ref.target = table[ref.name]
        if ref.kind == INTERFACE and not allow_interface:
            raise DescriptionError(ref.loc, f"an interface cannot be part of a value ({where})")

    for r in model.records:
        for f in r.fields:
            resolve(f.type, False, f"record '{r.name}'")
    for lst in model.lists:
        resolve(lst.element, False, f"list '{lst.name}'")
    for x in model.externals:
        for f in x.fields:
            resolve(f.type, False, f"external '{x.name}'")
        if x.element:
            resolve(x.element, False, f"external '{x.name}'")
    for i in model.interfaces:
        for m in i.methods:
            for p in m.params:
                resolve(p.type, True, f"{i.name}.{m.name}")
            if m.result:
                resolve(m.result, True, f"{i.name}.{m.name}")


def _check_interfaces(model: Model) -> None:
    for i in model.interfaces:
        # The wire name is the interface's name without its I; code and tables rely on it.
        if not (i.name.startswith("I") and i.name[1:2].isupper()):
            raise DescriptionError(i.loc, f"interface name '{i.name}' must be 'I' followed by its wire name")
        # A reference names an object, it carries nothing: the secrets are the values passed to it.
        for m in i.methods:
            refs = [(p.type, p.loc) for p in m.params if p.secret] + ([(m.result, m.loc)] if m.result_secret else [])
            for ref, loc in refs:
                if ref is None or ref.kind == INTERFACE:
                    raise DescriptionError(loc, f"{i.name}.{m.name}: only a value can be secret, not "
                                                f"'{ref.name if ref else 'void'}'")


# A name in a doc comment written Interface.method or Record.field.
_DOC_REFERENCE = re.compile(r"\b([A-Z][A-Za-z0-9_]*)\.([a-z][A-Za-z0-9_]*)\b")


def _check_doc_references(model: Model) -> None:
    """A doc that names a method of an interface, or a field of a record, names one that exists, so
    that the comments in the headers follow a rename."""
    members = {i.name: {m.name for m in i.methods} for i in model.interfaces}
    members.update({r.name: {f.name for f in r.fields} for r in model.records})
    documented = [(x.name, x) for x in model.enums + model.records + model.lists + model.interfaces]
    documented += [(f"{r.name}.{f.name}", f) for r in model.records for f in r.fields]
    documented += [(f"{i.name}.{m.name}", m) for i in model.interfaces for m in i.methods]
    for where, item in documented:
        for owner, member in _DOC_REFERENCE.findall(item.doc):
            if owner in members and member not in members[owner]:
                raise DescriptionError(item.loc, f"the doc comment of '{where}' names '{owner}.{member}', which "
                                                 f"'{owner}' does not declare")


# ---------------------------------------------------------------------------------------------
# Wire ids


def _wire_ids(model: Model):
    """(key, id, loc) of every release request and method, in description order."""
    for i in model.interfaces:
        yield i.name, i.release_id, i.loc
        for m in i.methods:
            yield f"{i.name}.{m.name}", m.id, m.loc


def _check_ids(model: Model, recorded: Optional[RecordedIds], allow_change: bool) -> None:
    ids = list(_wire_ids(model))
    known = {wire_id for _, wire_id, _ in ids if wire_id is not None}
    if recorded:
        known |= set(recorded.by_id)
    next_free = max(known | {CONNECT_ID}) + 1
    given = {}
    for key, wire_id, loc in ids:
        if wire_id is None:
            how = f"release {next_free}" if "." not in key else f"= {next_free}"
            raise DescriptionError(loc, f"'{key}' has no id; the next free id is {next_free} (write '{how}')")
        if wire_id == CONNECT_ID:
            raise DescriptionError(loc, f"'{key}': id {CONNECT_ID} is the connect request's")
        if wire_id in given:
            raise DescriptionError(loc, f"'{key}': id {wire_id} is also '{given[wire_id]}''s; the next free id is "
                                        f"{next_free}")
        given[wire_id] = key
        if recorded is None or allow_change:
            continue
        if key in recorded.ids and recorded.ids[key][0] != wire_id:
            was, where = recorded.ids[key]
            raise DescriptionError(loc, f"'{key}' has id {wire_id}, but {where} records {was}: that changes the "
                                        f"wire for an existing method (--allow-id-change if it is meant)")
        owner = recorded.by_id.get(wire_id)
        if owner is not None and owner != key:
            raise DescriptionError(loc, f"'{key}': id {wire_id} is recorded for '{owner}' "
                                        f"({recorded.ids[owner][1]}); the next free id is {next_free} "
                                        f"(--allow-id-change if it is meant)")


# ---------------------------------------------------------------------------------------------
# What the description may say but C++ cannot hold


def _check_cpp_names(model: Model) -> None:
    _check_enumerators(model)
    _check_generated_names(model)
    _check_vector_names(model)
    for record in model.records:
        for f in record.fields:
            # A capital would make the label start with "_", and two fields could share accessors.
            if not f.name[0].islower():
                raise DescriptionError(f.loc, f"record '{record.name}': field '{f.name}' must begin with a "
                                              f"lower-case letter")
            if f.name in cpp.KEYWORDS:
                raise DescriptionError(f.loc, f"record '{record.name}': field '{f.name}' is a C++ keyword")
    for i in model.interfaces:
        constants = {}
        for m in i.methods:
            where = f"{i.name}.{m.name}"
            if m.name in cpp.KEYWORDS or not m.name[0].islower():
                raise DescriptionError(m.loc, f"{where}: a method name must begin with a lower-case letter and "
                                              f"not be a C++ keyword")
            constant = cpp.method_constant(m)
            if constant in constants or constant == cpp.RELEASE_CONSTANT:
                raise DescriptionError(m.loc, f"{where}: its constant {constant} is taken")
            constants[constant] = m
            for p in m.params:
                if p.name in cpp.KEYWORDS or p.name in cpp.PROXY_MEMBERS:
                    raise DescriptionError(p.loc, f"{where}: the parameter name '{p.name}' is taken in C++")


def _check_enumerators(model: Model) -> None:
    # The enumerators are spelt like their text forms, unscoped, in one namespace.
    seen = {}
    for enum in model.enums:
        for text in enum.texts:
            if text in seen:
                raise DescriptionError(enum.loc, f"enum '{enum.name}': enumerator {text} is also one of "
                                                 f"enum '{seen[text].name}' ({seen[text].loc})")
            seen[text] = enum


def _check_generated_names(model: Model) -> None:
    taken = {}
    for item in model.externals + model.enums + model.records + model.lists + model.interfaces:
        taken[item.name] = item
    for name, item in cpp.generated_class_names(model):
        if name in taken:
            raise DescriptionError(item.loc, f"'{item.name}' needs the class name '{name}', which "
                                             f"'{taken[name].name}' ({taken[name].loc}) already takes")
        taken[name] = item


def _check_vector_names(model: Model) -> None:
    # A vector name is only an alias: two of the same element would be one type with two marshallers.
    seen = {}
    for lst in model.lists:
        if lst.is_class:
            continue
        if lst.element.name in seen:
            first = seen[lst.element.name]
            raise DescriptionError(lst.loc, f"vector '{lst.name}' names the same type as vector "
                                            f"'{first.name}' ({first.loc}); declare one of them as a list")
        seen[lst.element.name] = lst
