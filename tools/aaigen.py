#!/usr/bin/env python3
"""Generates the C++ of the aai binding from the interface description.

    aaigen.py --idl idl/aai.idl --ids idl/aai.ids --out <dir>   writes every generated file under <dir>
    aaigen.py --idl idl/aai.idl --list                          prints the relative paths it would write
    aaigen.py --idl idl/aai.idl --ids idl/aai.ids --update-ids  records the description's ids

Errors in the description are printed as 'file:line: error: message'; then nothing is written.
With --ids, the description's wire ids are compared with those recorded: a recorded method whose id
changed, or a recorded id given to another method, is an error unless --allow-id-change is given.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aaigen import files  # noqa: E402
from aaigen.check import check, read_recorded_ids, recorded_ids_text  # noqa: E402
from aaigen.model import DescriptionError  # noqa: E402
from aaigen.output import Output  # noqa: E402
from aaigen.parser import parse_file  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--idl", required=True)
    ap.add_argument("--ids", help="the recorded wire ids (idl/aai.ids)")
    ap.add_argument("--allow-id-change", action="store_true",
                    help="accept ids that differ from the recorded ones (this changes the wire)")
    ap.add_argument("--update-ids", action="store_true", help="write the description's ids into --ids")
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    if args.update_ids and not args.ids:
        ap.error("--update-ids needs --ids")
    try:
        model = parse_file(args.idl, os.path.relpath(args.idl))
        recorded = None
        if args.ids and os.path.exists(args.ids):
            recorded = read_recorded_ids(args.ids, os.path.relpath(args.ids))
        elif args.ids and not args.update_ids:
            raise OSError(2, "no such file", args.ids)
        check(model, recorded, args.allow_id_change)
        generated = files.generate(model)
    except DescriptionError as e:
        print(e, file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{e.filename or args.idl}: error: {e.strerror}", file=sys.stderr)
        return 1
    if args.update_ids:
        text = recorded_ids_text(model, recorded)
        with open(args.ids + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(args.ids + ".tmp", args.ids)
    out = Output()
    for path, text in generated.items():
        out.add(path, text)
    if args.list:
        print("\n".join(sorted(out.files)))
    elif args.out:
        out.write(args.out)
    elif not args.update_ids:
        ap.error("give --out, --list or --update-ids")
    return 0


if __name__ == "__main__":
    sys.exit(main())
