#!/usr/bin/env python3
"""Fails when the #include graph between the folders of src/ has a cycle.

Two graphs are checked, both built from the `#include "..."` lines of every source file:
  - the modules: the top-level folders of src/ (app, db, jobs, ...);
  - every folder (pipeline/stt, pipeline/stt/whisper, ...), where an include between a folder and
    one of its own subfolders does not count (a folder and its subfolders are one module).
A cycle is printed with the include lines that make each of its edges, and the exit status is 1.

Usage: check_folder_cycles.py [SRC_DIR]   (default: the src/ folder next to this script's folder)
"""
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.c', '.cc')


def folder_of(rel_path):
    return os.path.dirname(rel_path) or '.'


def include_edges(src):
    """(including file, included file) pairs, both relative to src, for includes that resolve there."""
    edges = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding='utf-8', errors='replace') as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.isfile(os.path.join(src, target)):
                        beside = os.path.normpath(os.path.join(os.path.dirname(rel), target))
                        if not os.path.isfile(os.path.join(src, beside)):
                            continue  # a third-party or generated header
                        target = beside
                    edges.append((rel, target))
    return edges


def is_within(folder, other):
    return folder == other or other == '.' or folder.startswith(other + '/')


def folder_graph(edges, node_of, ignore):
    graph = defaultdict(lambda: defaultdict(list))
    for a_file, b_file in edges:
        a, b = node_of(a_file), node_of(b_file)
        if a == b or ignore(a, b):
            continue
        graph[a][b].append(f'{a_file} includes "{b_file}"')
    return graph


def find_cycle(graph):
    """One cycle as a list of nodes (first == last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 'open'
        stack.append(node)
        for nxt in sorted(graph.get(node, {})):
            if state.get(nxt) == 'open':
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 'done'
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def report(kind, graph, cycle):
    print(f'folder include cycle ({kind}): {" -> ".join(cycle)}', file=sys.stderr)
    for a, b in zip(cycle, cycle[1:]):
        for why in graph[a][b][:3]:
            print(f'  {a} -> {b}: {why}', file=sys.stderr)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'src')
    edges = include_edges(src)

    def module(rel):
        return folder_of(rel).split('/')[0]

    def nested(a, b):
        return is_within(a, b) or is_within(b, a)

    checks = [
        ('modules', folder_graph(edges, module, lambda a, b: a == '.' or b == '.')),
        ('folders', folder_graph(edges, lambda rel: folder_of(rel), nested)),
    ]
    failed = False
    for kind, graph in checks:
        cycle = find_cycle(graph)
        if cycle:
            report(kind, graph, cycle)
            failed = True
    if failed:
        return 1
    print(f'no folder include cycles ({len(edges)} includes read)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
