#!/usr/bin/env python3
"""Fails when a relative link or image in README.md or docs/*.md names a file
that is not there, or a #section that the Markdown page it points to lacks."""
import pathlib
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def slug(heading):
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose(path):
    """The page's lines outside fenced and indented code blocks, inline code removed."""
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            continue
        yield re.sub(r"`[^`]*`", "", line)


def anchors(path):
    return {slug(line.lstrip("#")) for line in prose(path) if line.startswith("#")}


def main(root):
    root = pathlib.Path(root)
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    faults = []
    for page in pages:
        for line in prose(page):
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue
                name, _, section = target.partition("#")
                where = (page.parent / name).resolve() if name else page
                shown = f"{page.relative_to(root)}: {target}"
                if not where.exists():
                    faults.append(f"{shown}: no such file")
                elif section and where.suffix == ".md" and section not in anchors(where):
                    faults.append(f"{shown}: no such section")
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"links: {len(pages)} pages, every relative link resolves")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
