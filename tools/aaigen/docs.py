"""The doc comments of the description as C++ comments.

A doc is written in the description as '##' lines (see the `doc` of model.py). Here it is reflowed
to the generated file's width: its paragraphs (split at empty lines) are filled afresh, each line
that begins with "- " begins an item of a list whose further lines hang under the item's text, and
the paragraphs are separated by an empty '//' line.
"""
from __future__ import annotations

import re
import textwrap
from typing import Iterable, List, Tuple

from . import cpp


def comment(*docs: str, indent: int = 0) -> List[str]:
    """The '//' lines of the docs, one after the other as paragraphs, to stand at `indent`; [] when
    every doc is empty."""
    width = cpp.WIDTH - indent - len("// ")
    out: List[str] = []
    for paragraph in (p for doc in docs for p in _paragraphs(doc)):
        if out:
            out.append("//")
        for text, hang in paragraph:
            lines = textwrap.wrap(text, width, subsequent_indent=" " * hang, break_long_words=False,
                                  break_on_hyphens=False)
            out += ["// " + line for line in lines]
    return out


def summary(doc: str) -> str:
    """The doc's first sentence: up to the first full stop that ends a word and is followed by a
    blank or the end of the paragraph."""
    paragraphs = _paragraphs(doc)
    if not paragraphs:
        return ""
    text = " ".join(t for t, _ in paragraphs[0])
    m = re.match(r"(.*?[.!?])(?=\s|$)", text)
    return m.group(1) if m else text


def plain(doc: str) -> str:
    """The doc as plain text for a tool to reflow: each paragraph on one line, each item of a list on
    a line of its own, an empty line between paragraphs."""
    return "\n\n".join("\n".join(text for text, _ in pieces) for pieces in _paragraphs(doc))


def declarations(documented: Iterable[Tuple[str, List[str]]], indent: int) -> List[str]:
    """Declarations (their doc, their lines), each under its doc comment. When any has a doc, a
    blank line separates them, so that each comment stays with its own declaration."""
    items = list(documented)
    if not any(doc for doc, _ in items):
        return [line for _, lines in items for line in lines]
    out: List[str] = []
    for n, (doc, lines) in enumerate(items):
        if n:
            out.append("")
        out += comment(doc, indent=indent) + lines
    return out


def _paragraphs(doc: str) -> List[List[Tuple[str, int]]]:
    """Each paragraph as its pieces to fill: (text, hanging indent of its further lines)."""
    paragraphs: List[List[Tuple[str, int]]] = []
    for block in re.split(r"\n[ \t]*\n", doc.strip()):
        pieces: List[Tuple[str, int]] = []
        for line in block.splitlines():
            line = line.strip()
            if not line:
                continue
            if line.startswith("- ") or not pieces:
                pieces.append((line, 2 if line.startswith("- ") else 0))
            else:
                text, hang = pieces[-1]
                pieces[-1] = (f"{text} {line}", hang)
        if pieces:
            paragraphs.append(pieces)
    return paragraphs
