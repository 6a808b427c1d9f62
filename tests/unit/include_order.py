#!/usr/bin/env python3
"""Fails when a source under src/ includes a module above it, or a module beside it.

The order is README's: each module includes only those after it; the four in one tuple stand
side by side and include none of each other.
"""
import pathlib
import re
import sys

ORDER = ["startup", "tray", "assistant", "answer", "shell_bridge", "power",
         ("webshell", "dbus", "brain", "agent"), "util"]
RANK = {name: rank for rank, entry in enumerate(ORDER)
        for name in (entry if isinstance(entry, tuple) else (entry,))}


def module(relative: str) -> str:
    parts = relative.split("/")
    return parts[0] if len(parts) > 1 else parts[0].split(".")[0]


def main() -> int:
    src = pathlib.Path(sys.argv[1]) / "src"
    wrong = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        own = module(path.relative_to(src).as_posix())
        if own == "main":
            continue
        if own not in RANK:
            wrong.append(f"{path}: module {own} has no place in the include order")
            continue
        for included in re.findall(r'^#include "([^"]+)"', path.read_text(), re.M):
            other = module(included)
            if other != own and RANK.get(other, -1) <= RANK[own]:
                wrong.append(f"{path}: includes {included}, which is not below {own}")
    print("\n".join(wrong) if wrong else "every include looks down")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
