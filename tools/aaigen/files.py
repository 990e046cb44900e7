"""Puts the generated files together from the pieces of each declaration (nodes.py).

Nothing here makes text: each generated file is its template's frame with, in each hole, the
pieces of the declarations in a fixed order.
"""
from __future__ import annotations

from typing import Dict, List

from . import cpp, lua, nodes
from .model import Model
from .template import holes_of, render

# Holes whose pieces follow each other line by line; every other hole has a blank line between pieces.
_LINE_BY_LINE = {(nodes.INTERFACES_H, "forward"), (nodes.METHODS_CPP, "interfaces"), (nodes.INVOKE_CPP, "cases"),
                 (nodes.REPORTING_CPP, "makers")} | {
    (nodes.CATALOG_CPP, table) for table in ("enumerations", "records", "lists", "interfaces")}
# Holes in the order the records and lists are described; the others hold each value type after those it
# contains.
_DESCRIPTION_ORDER = {(nodes.VALUECODECS_H, "impls"), (nodes.STRUCTIMPL_CPP, "records"),
                      (nodes.CATALOG_CPP, "fields"), (nodes.CATALOG_CPP, "records"), (nodes.CATALOG_CPP, "lists")}


def generate(model: Model) -> Dict[str, str]:
    """Every generated file's text by its path under the output directory."""
    values = model.value_types_in_dependency_order()
    in_order = [(e, nodes.enum) for e in model.enums] + [(t, _node_of(t)) for t in values] + \
               [(i, nodes.interface) for i in model.interfaces]
    by_name = {}
    for item, node in in_order:
        by_name[item.name] = node(model, item)
    described = [by_name[t.name] for t in model.records + model.lists]
    ordered = [by_name[item.name] for item, _ in in_order]

    holes: Dict[tuple, List[str]] = {}
    for pieces_of in (ordered, described):
        for pieces in pieces_of:
            for key, text in pieces.items():
                if (key in _DESCRIPTION_ORDER) == (pieces_of is described):
                    holes.setdefault(key, []).append(text)

    files = {}
    for path, frame in nodes.service(model).items():
        for hole in holes_of(path) - set(frame):
            texts = holes.get((path, hole), [])
            frame[hole] = cpp.lines(texts) if (path, hole) in _LINE_BY_LINE else cpp.blocks(texts)
        files[path] = _tidy(render(path, "file", **frame))
    # The packet dissector is no C++: it is written from the model as a whole by an emitter of its own.
    files.update(lua.generate(model))
    return files


def _node_of(t):
    return nodes.record if hasattr(t, "fields") else nodes.list_type


def _tidy(text: str) -> str:
    # Indented holes indent the blank lines between fragments too.
    return "".join(line.rstrip() + "\n" for line in text.splitlines())
