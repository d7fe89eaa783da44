#!/usr/bin/env python3
"""Checks the include graph of the source tree: each layer includes only itself and the layers
below it, and no two folders include each other, directly or round a circle.

Usage: check_layers.py SOURCE_ROOT
"""
import re
import sys
from pathlib import Path

# A layer may include the layers named here and itself; backend's folders, and the platform's
# layers (platform/linux/x11, platform/linux/process, ...), may include one another (without
# circles) and every layer below them.
BELOW = {
    "base": set(),
    "platform": {"base"},
    "sorvane": {"base", "platform"},
    "webrtc": {"base", "platform", "sorvane"},
    "parvolet": {"base", "platform"},
    "backend": {"base", "platform", "sorvane", "webrtc"},
    "main": {"base", "platform", "sorvane", "webrtc", "backend"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")


def folder_of(path):
    """The folder a file belongs to in the graph: backend's modules and the platform's layers one by
    one, other layers whole."""
    parts = Path(path).parts
    if parts[0] == "backend" and len(parts) > 2:
        return "backend/" + parts[1]
    if parts[0] == "platform" and len(parts) > 3:
        return "/".join(parts[:3])
    return parts[0]


def main(root):
    root = Path(root)
    edges = {}
    faults = []
    for layer in BELOW:
        for file in sorted((root / layer).rglob("*")):
            if file.suffix not in SOURCES or not file.is_file():
                continue
            rel = file.relative_to(root).as_posix()
            for target in INCLUDE.findall(file.read_text(errors="replace")):
                top = Path(target).parts[0]
                if top not in BELOW or not (root / target).exists():
                    continue  # a header of a library or one next to the file
                if top != layer and top not in BELOW[layer]:
                    faults.append(f"{rel} includes {target}: {layer} may not use {top}")
                a, b = folder_of(rel), folder_of(target)
                if a != b:
                    edges.setdefault(a, set()).add(b)

    # A circle among folders: a depth-first walk that meets a folder still on its path.
    state = {}
    def walk(node, path):
        state[node] = "open"
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                faults.append("include circle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                walk(nxt, path + [nxt])
        state[node] = "done"
    for node in sorted(edges):
        if node not in state:
            walk(node, [node])

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
