#!/usr/bin/python3
"""Finds include loops among the C++ modules.

Reads the `#include "kiv/..."` lines of every header and source under the
given roots (default: the modules of this tree). A header and the source of
the same name are one node, so a.hpp including b.hpp while b.cpp includes
a.hpp is a loop. Prints each loop as a chain of nodes and exits 1 when there
is one, 0 when there is none.

Usage: include_loops.py [ROOT ...]
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(kiv/[^"]+)"')
SUFFIXES = (".hpp", ".h", ".cpp", ".cc")
MODULES = ("common", "protocol", "security", "hub", "bridge", "apps", "bench")
SKIP_DIRS = {"node_modules", "build", "fuzz", "corpus", ".git"}


def node_of_include(include):
    """kiv/hub/async/task.hpp -> kiv/hub/async/task"""
    return os.path.splitext(include)[0]


def node_of_file(path):
    """The include spelling of a header under an include folder (the part
    from "kiv/" on); none for a source."""
    parts = path.replace(os.sep, "/").split("/")
    if "kiv" in parts:
        return node_of_include("/".join(parts[len(parts) - 1 - parts[::-1].index("kiv"):]))
    return None


def collect(roots):
    files = []  # (root, path)
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
            for name in sorted(filenames):
                if name.endswith(SUFFIXES):
                    files.append((root, os.path.join(dirpath, name)))
    headers = {}  # (root, basename without suffix) -> nodes of the headers of that name
    for root, path in files:
        node = node_of_file(path)
        if node:
            headers.setdefault((root, os.path.basename(node)), set()).add(node)
    edges = {}
    for root, path in files:
        node = node_of_file(path)
        if node is None:
            stem = os.path.splitext(os.path.basename(path))[0]
            candidates = headers.get((root, stem), set())
            # A source joins its header's node when the name is unique; a
            # test or program source stays a node of its own.
            node = next(iter(candidates)) if len(candidates) == 1 else path
        targets = edges.setdefault(node, set())
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m:
                    target = node_of_include(m.group(1))
                    if target != node:
                        targets.add(target)
    return edges


def find_loops(edges):
    """Strongly connected components with more than one node, each given as
    one cycle through it."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    components = []
    counter = [0]

    def connect(v):
        # Iterative Tarjan, so deep include chains do not hit the recursion limit.
        work = [(v, iter(sorted(edges.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    components.append(set(component))

    for v in sorted(edges):
        if v not in index:
            connect(v)
    return [cycle_in(edges, c) for c in components]


def cycle_in(edges, component):
    """One cycle through the component's smallest node, by breadth-first search."""
    start = min(component)
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for w in sorted(edges.get(node, ())):
            if w == start:
                chain = [node]
                while previous[chain[-1]] is not None:
                    chain.append(previous[chain[-1]])
                return list(reversed(chain)) + [start]
            if w in component and w not in previous:
                previous[w] = node
                queue.append(w)
    return sorted(component)


def main(argv):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    roots = argv[1:] or [os.path.join(here, m) for m in MODULES if os.path.isdir(os.path.join(here, m))]
    edges = collect(roots)
    loops = find_loops(edges)
    for loop in loops:
        print("include loop: " + " -> ".join(loop))
    if not loops:
        print(f"no include loops among {len(edges)} nodes")
    return 1 if loops else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
