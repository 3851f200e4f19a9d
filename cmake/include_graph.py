#!/usr/bin/env python3
"""Prints the include graph between the driver's folders and lists the includes that go upwards.

    python3 cmake/include_graph.py [SRC_DIR] [--strict]

A write flows one way: comm -> services -> update -> store -> the medium, with the platform
interfaces and the support library underneath everything. The order, lowest first; a folder
includes only folders below it:

    platform              UEFI and PI declarations, interfaces the platform implements
    support               memory and string helpers, SMRAM services, hook lists
    store                 records, walks, look-ups, the index
    update                record writing, rebuilds, defaults, the store's medium
    board                 the board's read and write filters, key-access answers
    auth                  authenticated writes, Secure Boot keys and modes
    checks                the UEFI rules, the check layer, variable policy, the MOR lock
    setup                 the setup guard and its password mailbox
    services              GetVariable, SetVariable, QueryVariableInfo: the pipeline
    comm                  the SMI handlers
    startup               the entry point, the handoff from the pre-SMM stage, the mirror

The files at the top of src/ (state.h, state.cpp, driver.h) are the module-state aggregate,
which every folder reaches and which holds every folder's state.h, and the driver's public
entry points. Their edges are listed on their own and not judged.

It also lists what host/ includes from src/ besides src/platform/ and src/driver.h.

Without --strict the script always exits 0; with --strict (the include_graph test) it exits 1
when any include goes sideways or upwards, or host/ includes such a file.
"""
import os
import re
import sys
from collections import Counter, defaultdict

ORDER = [
    ("platform",),
    ("support",),
    ("store",),
    ("update",),
    ("board",),
    ("auth",),
    ("checks",),
    ("setup",),
    ("services",),
    ("comm",),
    ("startup",),
]
RANK = {folder: rank for rank, group in enumerate(ORDER) for folder in group}
TOP = "(src)"  # the files directly in src/

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(src, path):
    rel = os.path.relpath(path, src)
    parts = rel.split(os.sep)
    return TOP if len(parts) == 1 else parts[0]


def resolve(src, including, name):
    # As the compiler does for a quoted include: the including file's folder first, then src/.
    for base in (os.path.dirname(including), src):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate) and candidate.startswith(src + os.sep):
            return candidate
    return None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    strict = "--strict" in sys.argv[1:]
    src = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), "..", "src"))

    edges = Counter()  # (from folder, to folder) -> include lines
    lines = defaultdict(list)  # (from, to) -> ["file:line: include"]
    folders = set()
    for dirpath, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, f)
            here = folder_of(src, path)
            folders.add(here)
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(src, path, m.group(1))
                    if target is None:
                        continue
                    there = folder_of(src, target)
                    if there == here:
                        continue
                    edges[(here, there)] += 1
                    lines[(here, there)].append(f"{os.path.relpath(path, src)}:{number}: {m.group(1)}")

    unknown = sorted(f for f in folders if f != TOP and f not in RANK)
    if unknown:
        print("folders missing from the order (add them to ORDER): " + ", ".join(unknown))

    def kind(a, b):
        if TOP in (a, b) or a not in RANK or b not in RANK:
            return "aggregate"
        if RANK[b] < RANK[a]:
            return "down"
        if RANK[b] == RANK[a]:
            return "sideways"
        return "UP"

    print("order, lowest first: " + " < ".join(", ".join(g) for g in ORDER))
    print()
    print(f"{'from':<10} {'to':<10} {'includes':>8}  direction")
    for (a, b), n in sorted(edges.items(), key=lambda e: (RANK.get(e[0][0], -1), e[0][0], RANK.get(e[0][1], -1), e[0][1])):
        print(f"{a:<10} {b:<10} {n:>8}  {kind(a, b)}")

    pairs = {frozenset(e) for e in edges}
    judged = [e for e in edges if kind(*e) != "aggregate"]
    judged_pairs = {frozenset(e) for e in judged}
    by_kind = Counter()
    for e in judged:
        by_kind[kind(*e)] += 1
    up_pairs = {frozenset(e) for e in judged if kind(*e) == "UP"}
    n = len(folders)
    m = len([f for f in folders if f != TOP])
    print()
    print(f"folders: {n} with {TOP}; pairs linked by an include: {len(pairs)} of {n * (n - 1) // 2}")
    print(f"without {TOP}: pairs linked {len(judged_pairs)} of {m * (m - 1) // 2}, "
          f"of them linked upwards {len(up_pairs)}")
    print(f"folder edges: {by_kind['down']} down, {by_kind['sideways']} sideways, {by_kind['UP']} up "
          f"({sum(edges[e] for e in judged if kind(*e) == 'UP')} include lines)")

    print()
    print("upward includes:")
    for e in sorted((e for e in judged if kind(*e) == "UP"), key=lambda e: (e[0], e[1])):
        for where in lines[e]:
            print(f"  {e[0]} -> {e[1]}  {where}")

    # The host platform implements what src/platform declares and calls what src/driver.h
    # declares; anything else it includes from src/ is a driver internal.
    host = os.path.join(os.path.dirname(src), "host")
    internal = []
    for dirpath, _, files in os.walk(host):
        for f in sorted(files):
            if not f.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, f)
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    m = INCLUDE.match(line)
                    if not m or m.group(1).startswith("host/"):
                        continue
                    target = resolve(src, path, m.group(1))
                    if target is None or target == os.path.join(src, "driver.h"):
                        continue
                    if folder_of(src, target) != "platform":
                        internal.append(f"{os.path.relpath(path, os.path.dirname(src))}:{number}: {m.group(1)}")
    if os.path.isdir(host):
        print()
        print("host/ includes of driver internals (not src/platform/, not src/driver.h):")
        for where in internal:
            print("  " + where)
    return 1 if strict and (by_kind["UP"] or by_kind["sideways"] or unknown or internal) else 0


if __name__ == "__main__":
    sys.exit(main())
