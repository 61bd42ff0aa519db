#!/usr/bin/env python3
"""Checks every #include of the project's C++ sources against the table of allowed module
dependencies in scripts/layers.txt (the table says how to read it).

    python3 scripts/check_layers.py [--root DIR] [--table FILE]

A module is a folder with its own CMakeLists.txt (the root's aside); a source file belongs to
the deepest module folder above it. An include "x/y.h" is resolved from the root, then from
the including file's folder; a header that is not in the tree but lies in a module folder
(generated code such as agent/proto/*.pb.h) belongs to that module; anything else outside
the tree's top folders is a system or library header and is not checked. Only the top
folders that hold modules are checked (not cmake/); build folders (build*, or any folder
holding a CMakeCache.txt) are not walked.

The top folders themselves are layers, in the order of the table's "top-order" line: no
module may list, and no file may include, a module of a higher top folder, apart from the
climbs that the table names on its "climbs-from" lines. Tests including test support are
not held to that order.

Prints every forbidden include with file:line and exits 1; exits 2 when the table itself is
wrong (a cycle, an unknown module, a module of the tree missing from it); 0 when all is well.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".inc")
# Folders inside a module whose files are its tests and benchmarks.
TEST_FOLDERS = {"tests", "bench"}
TEST_SUPPORT = "test-support"
TOP_ORDER = "top-order"
CLIMBS_FROM = "climbs-from "
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


class TableError(Exception):
    pass


def skipped_dir(path, name):
    return (name.startswith(".") or name.startswith("build")
            or os.path.exists(os.path.join(path, name, "CMakeCache.txt")))


def walk(root):
    """Yields (folder relative to root, file names) for every folder outside build trees."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not skipped_dir(folder, d))
        rel = os.path.relpath(folder, root)
        yield ("" if rel == "." else rel), sorted(files)


class Table:
    """The table's lines: allowed modules, test support, the top folders' order and the
    climbs from a lower top folder into a higher one that it names."""

    def __init__(self):
        self.allowed = {}  # module -> [modules it lists]
        self.lines = {}  # module -> line number
        self.support = []
        self.top_order = []
        self.climbs = {}  # module -> [modules of higher top folders it may include]

    def rank(self, module):
        top = module.split("/", 1)[0]
        return self.top_order.index(top) if top in self.top_order else None

    def climb_allowed(self, module, to):
        """True unless `to` lies in a higher top folder than `module` and is not a named
        climb of it."""
        low, high = self.rank(module), self.rank(to)
        if low is None or high is None or high <= low:
            return True
        return to in self.climbs.get(module, [])


def read_table(path):
    """Returns the Table of the file at `path`."""
    t = Table()
    table, lines, support = t.allowed, t.lines, t.support
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.split("#", 1)[0].rstrip()
            if not text.strip():
                continue
            if text[0].isspace():
                # A continuation of the previous line's list.
                if current is None:
                    raise TableError(f"{path}:{number}: continuation without a module line")
                current.extend(text.split())
                continue
            if ":" not in text:
                raise TableError(f"{path}:{number}: expected '<module>: <modules...>'")
            name, rest = text.split(":", 1)
            name = name.strip()
            if name == TEST_SUPPORT:
                current = support
            elif name == TOP_ORDER:
                current = t.top_order
            elif name.startswith(CLIMBS_FROM):
                current = t.climbs.setdefault(name[len(CLIMBS_FROM):].strip(), [])
            else:
                if name in table:
                    raise TableError(f"{path}:{number}: module {name} is listed twice")
                table[name] = current = []
                lines[name] = number
            current.extend(rest.split())
    return t


def find_cycle(table):
    """A list of modules forming a cycle of the table, or None."""
    state = {}  # module -> 1 while on the path, 2 when done

    def visit(module, path):
        state[module] = 1
        path.append(module)
        for dep in table.get(module, []):
            if state.get(dep) == 1:
                return path[path.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep, path)
                if cycle:
                    return cycle
        path.pop()
        state[module] = 2
        return None

    for module in table:
        if module not in state:
            cycle = visit(module, [])
            if cycle:
                return cycle
    return None


def allowed_sets(table):
    """Module -> every module it may include (itself, its listed ones, theirs, ...)."""
    memo = {}

    def closure(module):
        if module not in memo:
            out = {module}
            for dep in table[module]:
                out |= closure(dep)
            memo[module] = out
        return memo[module]

    return {m: closure(m) for m in table}


class Tree:
    def __init__(self, root):
        self.root = root
        self.modules = set()
        self.sources = []  # relative paths
        for folder, files in walk(root):
            if folder and "CMakeLists.txt" in files:
                self.modules.add(folder)
            self.sources += [os.path.join(folder, f) for f in files if f.endswith(SOURCE_SUFFIXES)]
        # Top folders that hold modules; files elsewhere (cmake/ helpers) are not checked.
        self.top_folders = {m.split("/", 1)[0] for m in self.modules}
        self.sources = [s for s in self.sources if s.split("/", 1)[0] in self.top_folders]

    def module_of(self, rel):
        """The deepest module folder holding `rel`, or None."""
        folder = os.path.dirname(rel)
        while folder:
            if folder in self.modules:
                return folder
            folder = os.path.dirname(folder)
        return None

    def is_test(self, rel, module):
        inner = os.path.relpath(os.path.dirname(rel), module).split(os.sep)
        return any(part in TEST_FOLDERS for part in inner)

    def resolve(self, rel, target):
        """(relative path or None, module or None) of an include of `target` in `rel`;
        (None, None) for a header from outside the project."""
        for base in ("", os.path.dirname(rel)):
            candidate = os.path.normpath(os.path.join(base, target))
            if not candidate.startswith("..") and os.path.isfile(os.path.join(self.root, candidate)):
                return candidate, self.module_of(candidate)
        if target.split("/", 1)[0] in self.top_folders:
            return None, self.module_of(target)
        return None, None


def check(root, table_path):
    """Returns (exit status, lines to print)."""
    out = []
    try:
        t = read_table(table_path)
    except TableError as e:
        return 2, [str(e)]
    table, support, table_lines = t.allowed, t.support, t.lines
    tree = Tree(root)

    problems = []
    for module, deps in list(table.items()) + [(TEST_SUPPORT, support)]:
        for dep in deps:
            if dep not in table:
                problems.append(f"{table_path}: {module} lists {dep}, which has no line of its own")
    for module in table:
        if module not in tree.modules:
            problems.append(f"{table_path}:{table_lines[module]}: {module} is not a module folder "
                            "(a folder with its own CMakeLists.txt)")
    with_sources = {tree.module_of(s) for s in tree.sources} - {None}
    for module in sorted(with_sources - set(table)):
        problems.append(f"{table_path}: module {module} is missing; give it a line")
    for top in sorted({m.split("/", 1)[0] for m in with_sources} - set(t.top_order)):
        problems.append(f"{table_path}: top folder {top} is missing from the {TOP_ORDER} line")
    for module, ups in t.climbs.items():
        for to in ups:
            if module not in table or to not in table:
                problems.append(f"{table_path}: the climb {module} -> {to} names a module "
                                "that has no line of its own")
            elif t.rank(module) is None or t.rank(to) is None or t.rank(to) <= t.rank(module):
                problems.append(f"{table_path}: the climb {module} -> {to} does not climb")
    for module, deps in table.items():
        for dep in deps:
            if dep in table and not t.climb_allowed(module, dep):
                problems.append(f"{table_path}:{table_lines[module]}: {module} lists {dep}, "
                                f"of a higher top folder than its own ({TOP_ORDER}), and "
                                "names no such climb")
    if not problems:
        cycle = find_cycle(table)
        if cycle:
            problems.append(f"{table_path}: the table has a cycle: {' -> '.join(cycle)}")
    if problems:
        return 2, problems

    allowed = allowed_sets(table)
    forbidden = 0
    for rel in sorted(tree.sources):
        module = tree.module_of(rel)
        if module is None:
            out.append(f"{rel}: belongs to no module (no CMakeLists.txt above it)")
            forbidden += 1
            continue
        test = tree.is_test(rel, module)
        may = set(allowed[module])
        if test:
            may |= set(support)  # the support modules' headers, not all they may include
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1) or m.group(2)
                path, to = tree.resolve(rel, target)
                if path is None and to is None:
                    if m.group(1) and target.split("/", 1)[0] in tree.top_folders:
                        out.append(f"{rel}:{number}: include \"{target}\" names no module")
                        forbidden += 1
                    continue
                where = f"{rel}:{number}: include \"{target}\""
                if to is None:
                    out.append(f"{where} names a file of no module")
                    forbidden += 1
                elif to not in may:
                    kind = "tests of " if test else ""
                    out.append(f"{where}: {kind}{module} may not include {to}")
                    forbidden += 1
                elif not (test and to in support) and not t.climb_allowed(module, to):
                    out.append(f"{where}: climbs from {module.split('/', 1)[0]}/ up into "
                               f"{to.split('/', 1)[0]}/, and the table names no climb "
                               f"from {module} to {to}")
                    forbidden += 1
                elif not test and path is not None and tree.is_test(path, to):
                    out.append(f"{where}: product code may not include the tests of {to}")
                    forbidden += 1
    if forbidden:
        out.append(f"{forbidden} forbidden include(s); the allowed ones are in {table_path}")
        return 1, out
    return 0, out


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--table", default=os.path.join(here, "layers.txt"))
    args = parser.parse_args(argv)
    status, lines = check(os.path.abspath(args.root), args.table)
    for line in lines:
        print(line, file=sys.stderr if status else sys.stdout)
    if status == 0:
        print("layers: every include follows", args.table)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
