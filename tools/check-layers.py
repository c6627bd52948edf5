#!/usr/bin/python3
"""Checks that the includes of src/ run one way: down the layers, no cycles.

Usage: tools/check-layers.py [SRC_DIR] [--known FILE]

Reads every `#include "..."` of the system's own files under SRC_DIR (default:
the repository's src/). Tests (*_test.cpp) and the test support in testing/
are left out: a test may include its own layer and any below, testing/ may
include anything. Fails, with one line per fault, on

- an include that runs upward in LAYERS, printed as
  "file:line: includes X (layer A above layer B)";
- a file no layer holds, or an include of a file that is not in the tree;
- a cycle of includes between units (a unit is a .h/.cpp pair: the file name
  without its extension), printed with the includes that close it.

The known file (default: tools/layer-arrows.txt beside this script) lists the
includes still to move, one "file include" per line with a "# why" comment.
Each listed include is tolerated, both as an upward include and as an edge of
a cycle; a listed include that is no longer in the tree fails too, so the
list only shrinks.
"""
import argparse
import os
import re
import sys

# Bottom to top; CMakeLists.txt builds one library per layer from the same
# folders and files (trevalo_layer). Each entry: layer number, its name, and the paths (relative
# to src/) it holds: a folder ends in "/", "name.*" stands for a unit's files.
LAYERS = [
    (1, "general library", ["support/", "platform.*", "page_messages.*"]),
    (2, "core", ["qeth/", "logging.*"]),
    (3, "database", ["database/"]),
    (4, "store", ["state.*", "state_internal.*", "state_sets.*", "state_load.*", "state_mirror.*",
                 "state_files.*", "page_load_log.*"]),
    (5, "scripts and game data", ["lua/", "hardcoded_game_stuff/"]),
    (5, "reports", ["log_parser/"]),
    (6, "application", ["trevalo_server/", "proxy/", "main.cpp"]),
]

# What tests and their support count as: above every layer.
TESTS_LAYER = max(number for number, _, _ in LAYERS) + 1

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp")


def is_checked(path):
    """Whether the file at path (relative to src/) belongs to the system itself."""
    return (path.endswith(SOURCE_SUFFIXES) and not path.startswith("testing/")
            and not path.endswith("_test.cpp"))


def layer_of(path):
    """The (number, name) of the layer holding path, or None."""
    for number, name, patterns in LAYERS:
        for pattern in patterns:
            if pattern.endswith("/"):
                if path.startswith(pattern):
                    return number, name
            elif pattern.endswith(".*"):
                stem, _ = os.path.splitext(path)
                if stem == pattern[:-2]:
                    return number, name
            elif path == pattern:
                return number, name
    return None


def unit_of(path):
    return os.path.splitext(path)[0]


def source_files(src_dir):
    for root, dirs, files in os.walk(src_dir):
        dirs.sort()
        for name in sorted(files):
            path = os.path.relpath(os.path.join(root, name), src_dir).replace(os.sep, "/")
            if is_checked(path):
                yield path


def includes_of(src_dir, path):
    """Every (line number, included path) of the file, in order."""
    with open(os.path.join(src_dir, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, start=1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def read_known(known_file):
    """The tolerated includes: a set of (file, included path)."""
    known = set()
    if known_file is None or not os.path.exists(known_file):
        return known
    with open(known_file, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if len(words) != 2:
                raise SystemExit("%s: a line must be 'file include  # why': %r" % (known_file, line.strip()))
            known.add((words[0], words[1]))
    return known


def find_cycles(edges):
    """The strongly connected components of more than one unit (Tarjan)."""
    graph = {}
    for source, target in edges:
        graph.setdefault(source, set()).add(target)
        graph.setdefault(target, set())
    index, low, on_stack, stack, components = {}, {}, set(), [], []

    def visit(start):
        # Iterative, so a deep include chain cannot reach Python's recursion limit.
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    if len(component) > 1:
                        components.append(sorted(component))
            elif child not in index:
                index[child] = low[child] = len(index)
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(graph[child]))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return components


def check(src_dir, known):
    """The fault lines of the tree under src_dir, in file order."""
    faults = []
    used_known = set()
    unit_edges = {}  # (unit, unit) -> first "file:line" that makes it
    files = set(source_files(src_dir))
    for path in sorted(files):
        layer = layer_of(path)
        if layer is None:
            faults.append("%s: in no layer (place it in the layer table of tools/check-layers.py)" % path)
            continue
        for line, included in includes_of(src_dir, path):
            where = "%s:%d" % (path, line)
            if not os.path.isfile(os.path.join(src_dir, included)):
                faults.append("%s: includes %s, which is not under src/" % (where, included))
                continue
            tolerated = (path, included) in known
            if tolerated:
                used_known.add((path, included))
            target = layer_of(included) if is_checked(included) else (TESTS_LAYER, "tests")
            if target is None:
                continue  # reported with the file itself
            if target[0] > layer[0] and not tolerated:
                faults.append("%s: includes %s (layer %d %s above layer %d %s)"
                              % (where, included, target[0], target[1], layer[0], layer[1]))
            edge = (unit_of(path), unit_of(included))
            if edge[0] != edge[1] and not tolerated:
                unit_edges.setdefault(edge, (where, included))
    for component in find_cycles(unit_edges):
        members = set(component)
        closing = sorted("%s includes %s" % made for (source, target), made in unit_edges.items()
                         if source in members and target in members)
        faults.append("cycle between units %s: %s" % (", ".join(component), "; ".join(closing)))
    for path, included in sorted(known - used_known):
        faults.append("%s: the known include of %s is gone: remove it from the list" % (path, included))
    return faults


def main():
    tools_dir = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("src_dir", nargs="?", default=os.path.join(tools_dir, "..", "src"))
    parser.add_argument("--known", default=os.path.join(tools_dir, "layer-arrows.txt"),
                        help="the includes still to move (default: %(default)s)")
    args = parser.parse_args()
    faults = check(args.src_dir, read_known(args.known))
    for fault in faults:
        print(fault)
    if faults:
        print("layer check: %d fault(s)" % len(faults), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
