#!/usr/bin/env python3
"""Prints the include graph between the engine's folders and fails on an upward edge.

Floors, bottom up: core, dsp, quant, then analysis and synthesis side by side,
then search (the encoder's analysis by synthesis, which needs both), then
engine, then plugin, gst and lib. A folder may include its own floor's headers and any
floor below; analysis and synthesis may not include each other.
"""
import pathlib
import re
import sys

FLOORS = {"core": 0, "dsp": 1, "quant": 2, "analysis": 3, "synthesis": 3, "search": 4, "engine": 5, "plugin": 6, "gst": 6,
          "lib": 6}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    # A tree other than this one may be named, so that the check itself can be tested.
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    edges: dict[tuple[str, str], int] = {}
    bad = []
    for folder in FLOORS:
        for path in sorted((root / folder).glob("*")) if (root / folder).is_dir() else []:
            if path.suffix not in (".h", ".cpp", ".c"):
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                top = target.split("/")[0]
                if top not in FLOORS or top == folder:
                    continue
                edges[(folder, top)] = edges.get((folder, top), 0) + 1
                if FLOORS[top] >= FLOORS[folder]:
                    bad.append(f"{path.relative_to(root)} includes {target}")
    for (a, b), n in sorted(edges.items(), key=lambda e: (FLOORS[e[0][0]], e[0])):
        mark = "  UPWARD" if FLOORS[b] >= FLOORS[a] else ""
        print(f"{a:>9} -> {b:<9} {n:3d}{mark}")
    if bad:
        print("\nupward includes:", *bad, sep="\n  ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
