"""Writes the C++ of a Markdown page's code blocks: blocks fenced as `cpp`, in order, make one
program; blocks fenced as `cpp test` make one GoogleTest file. Each block keeps its place in the
page (#line), so that a compiler's error points into the page.

    extract.py PAGE PROGRAM TEST
"""
import sys


def blocks(lines, path):
    fence, start, body = None, 0, []
    for number, line in enumerate(lines, 1):
        if fence is None:
            if line.startswith("```cpp"):
                fence, start, body = line[3:].strip(), number + 1, []
        elif line.startswith("```"):
            yield fence, start, body
            fence = None
        else:
            body.append(line)
    if fence is not None:
        sys.exit(f"{path}:{start - 1}: error: code block never closed")


def main(page, program, test):
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = {"cpp": [], "cpp test": []}
    for kind, start, body in blocks(lines, page):
        if kind not in out:
            sys.exit(f"{page}:{start - 1}: error: unknown code block kind '{kind}'")
        out[kind].append(f'#line {start} "{page}"\n' + "\n".join(body) + "\n")
    for kind, path in (("cpp", program), ("cpp test", test)):
        if not out[kind]:
            sys.exit(f"{page}:1: error: no '{kind}' code block")
        with open(path, "w", encoding="utf-8") as f:
            f.write("// Generated from " + page + " by extract.py; edit the page.\n" + "".join(out[kind]))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
