#!/usr/bin/env python3
"""Fails when a module uses another module that its lirvex_module(... DEPENDS ...) in src/CMakeLists.txt does
not name. A file belongs to the module of its first folder under src/; it uses a module by including one of
its headers ("db/database.h") or by declaring into its namespace ("namespace commands { class AppState; }"),
which would let it name the other module's types without an include. Static libraries link whatever the
executable brings along, so only this check keeps the declared graph true. Also fails on a file outside every
module, a dependency on an unknown module, and a cycle among the declared dependencies.
Usage: check_module_borders.py REPO"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
MODULE_CALL = re.compile(r"^\s*lirvex_module\s*\((.*?)\)", re.S | re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)
NAMESPACE = re.compile(r"\bnamespace\s+([A-Za-z_]\w*)(?:::\w+)*\s*\{")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def read_modules(cmake_text):
    """Module name -> set of declared module dependencies, in declaration order; and the unknown names."""
    cmake_text = re.sub(r"#[^\n]*", "", cmake_text)
    modules = {}
    unknown = []
    for call in MODULE_CALL.finditer(cmake_text):
        words = call.group(1).split()
        name, section, depends = words[0], None, []
        for word in words[1:]:
            if word in ("SOURCES", "DEPENDS"):
                section = word
            elif section == "DEPENDS":
                depends.append(word)
        modules[name] = set()
        for dep in depends:
            # Anything that looks like a module name (no "::", no variable) must be one defined above.
            if "::" in dep or dep.startswith("$"):
                continue
            if dep in modules:
                modules[name].add(dep)
            else:
                unknown.append(f"{name}: DEPENDS names {dep}, which is no module defined before it")
    return modules, unknown


def find_cycle(modules):
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for dep in sorted(modules[node]):
            if state.get(dep) == "open":
                return trail + [node, dep]
            if dep not in state:
                found = visit(dep, trail + [node])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in modules:
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def uses_of(text, modules):
    """(line number, used module, how) for each reference to a module in one source text."""
    found = []
    for match in INCLUDE.finditer(text):
        first = match.group(1).split("/")[0]
        if "/" in match.group(1) and first in modules:
            found.append((text.count("\n", 0, match.start()) + 1, first, f'#include "{match.group(1)}"'))
    # Comments are blanked, keeping their line breaks, so that line numbers stay right.
    code = COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    for match in NAMESPACE.finditer(code):
        if match.group(1) in modules:
            found.append((code.count("\n", 0, match.start()) + 1, match.group(1), f"namespace {match.group(1)}"))
    return found


def check(repo):
    src = os.path.join(repo, "src")
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        modules, problems = read_modules(f.read())
    cycle = find_cycle(modules)
    if cycle:
        problems.append("declared dependencies run in a circle: " + " -> ".join(cycle))
    for folder, _, files in sorted(os.walk(src)):
        for file in sorted(files):
            if not file.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, file)
            rel = os.path.relpath(path, src)
            owner = rel.split(os.sep)[0]
            if owner not in modules:
                problems.append(f"src/{rel}: its folder is no module (add a lirvex_module for it)")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for line, used, how in uses_of(text, modules):
                if used != owner and used not in modules[owner]:
                    problems.append(f"src/{rel}:{line}: {how}: module {owner} uses {used} without declaring it")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
