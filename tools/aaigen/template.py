"""Templates of generated text, kept apart from the logic that fills them.

There is one template file per generated file, named like it with '.in' added. It is divided into
named sections, each beginning with a line '@@ name'; the section 'file' is the generated file's
frame, the others are the pieces that each declaration contributes to it.

A section is a text with holes written as @name@. fill() replaces each hole with the value of that
name: a string, or a list of strings joined by newlines. A hole standing alone on its line takes the
line's indentation for every line of its value, so multi-line fragments nest cleanly; an empty value
there removes the line. A hole left unfilled, or a value given for no hole, is an error in the
generator, never silent.
"""
from __future__ import annotations

import functools
import os
import re
from typing import Dict, Union

_HOLE = re.compile(r"@([a-z_][a-z0-9_]*)@")
_SECTION = re.compile(r"@@ ([a-z_][a-z0-9_]*)\n")
_TEMPLATE_DIR = os.path.join(os.path.dirname(__file__), "templates")

Value = Union[str, list]


@functools.lru_cache(maxsize=None)
def sections(generated_path: str) -> Dict[str, str]:
    """The sections of the template of the generated file at `generated_path`."""
    name = os.path.basename(generated_path) + ".in"
    with open(os.path.join(_TEMPLATE_DIR, name), encoding="utf-8") as f:
        text = f.read()
    parts = _SECTION.split(text)
    if parts[0].strip():
        raise ValueError(f"{name}: text before the first section")
    return {parts[i]: parts[i + 1].rstrip("\n") + "\n" for i in range(1, len(parts), 2)}


def holes_of(generated_path: str, section: str = "file") -> set:
    return set(_HOLE.findall(sections(generated_path)[section]))


def render(generated_path: str, section: str, /, **values: Value) -> str:
    """A section of the template of `generated_path`, filled; without its final newline."""
    return fill(sections(generated_path)[section], **values).rstrip("\n")


def fill(template: str, **values: Value) -> str:
    used = set()
    out = []
    for line in template.splitlines(keepends=True):
        m = re.fullmatch(r"([ \t]*)@([a-z_][a-z0-9_]*)@[ \t]*(\n?)", line)
        if m:
            indent, name, newline = m.groups()
            text = _value(values, name, used)
            if text == "":
                continue
            out.append("".join((indent + l if l.strip() else l) for l in text.splitlines(keepends=True)))
            if not text.endswith("\n"):
                out.append(newline)
            continue

        def inline(match):
            return _value(values, match.group(1), used)

        out.append(_HOLE.sub(inline, line))
    unused = set(values) - used
    if unused:
        raise KeyError(f"values for no hole: {sorted(unused)}")
    return "".join(out)


def _value(values: Dict[str, Value], name: str, used: set) -> str:
    if name not in values:
        raise KeyError(f"no value for hole @{name}@")
    used.add(name)
    v = values[name]
    return "\n".join(v) if isinstance(v, list) else str(v)
