"""Prints the folder, relative to an install prefix, where this interpreter imports
packages from when they are installed under that prefix:

    python3 python/site_dir.py PREFIX

Debian's python3 gives lib/python3/dist-packages for /usr (its packages' folder),
lib/python3.X/dist-packages for /usr/local; a virtual environment its own
site-packages; any other prefix lib/python3.X/site-packages, which for ~/.local
is the user's site folder.
"""
from __future__ import annotations

import os
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    prefix = os.path.abspath(prefix)
    candidates = []
    if prefix == sys.prefix == sys.base_prefix and "deb_system" in sysconfig.get_scheme_names():
        candidates.append(sysconfig.get_path("platlib", "deb_system"))
    candidates.append(sysconfig.get_path("platlib"))
    for path in candidates:
        relative = os.path.relpath(os.path.abspath(path), prefix)
        # Debian's /usr/local site folder lies under /usr as well, but is /usr/local's.
        first = relative.split(os.sep)[0]
        if first not in (os.pardir, os.curdir) and not (prefix == "/usr" and first == "local"):
            return relative
    path = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(path, prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: site_dir.py PREFIX")
    print(site_dir(sys.argv[1]))
