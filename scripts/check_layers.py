#!/usr/bin/env python3
"""Prints the include graph between the tree's folders and fails on an upward edge.

The floors come from cmake/floors: a folder may include its own headers and
those of any lower floor; two folders on one floor include neither each other.
"""
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_floors(path: pathlib.Path) -> dict[str, int]:
    floors = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            folder, floor = line.split()[:2]
            floors[folder] = int(floor)
    return floors


FLOORS = read_floors(HERE / "cmake" / "floors")


def main() -> int:
    # A tree other than this one may be named, so that the check itself can be tested.
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE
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
