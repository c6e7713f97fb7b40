#!/usr/bin/env python3
"""Fails when a module uses another module that its lirvex_module(... DEPENDS ...) in src/CMakeLists.txt does
not name. A file belongs to the module of its first folder under src/. It uses a module by including a file that
lies in that module's folder (every include is resolved as the compiler would: beside the including file first,
then under src/, so "../commands/app_state.h" counts as commands), by naming into its namespace ("db::Database",
"using namespace db;", "namespace d = db;"), or by declaring into it ("namespace commands { class AppState; }"),
also where an object-like macro stands for the name. Static libraries link whatever the executable brings
along, so only this check keeps the declared graph true. Also fails on a file outside every module, a dependency
on an unknown module, and a cycle among the declared dependencies.
Usage: check_module_borders.py REPO"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
MODULE_CALL = re.compile(r"^\s*lirvex_module\s*\((.*?)\)", re.S | re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]', re.M)
NAMESPACE = re.compile(r"\bnamespace\s+([A-Za-z_]\w*)(?:\s*::\s*\w+)*\s*\{")
# A name that a namespace or alias is made of, or that qualifies another: db::x, ::db::x, using namespace db,
# namespace d = db.
QUALIFIED = re.compile(r"(?<![\w:])(?:::\s*)?([A-Za-z_]\w*)\s*::(?!\s*\*)")
USING_NAMESPACE = re.compile(r"\busing\s+namespace\s+(?:::\s*)?([A-Za-z_]\w*)")
NAMESPACE_ALIAS = re.compile(r"\bnamespace\s+\w+\s*=\s*(?:::\s*)?([A-Za-z_]\w*)")
OBJECT_MACRO = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)(?![\w(])[ \t]*([^\n]*)$", re.M)
# Comments, string and character literals (raw strings too) say nothing about what the code uses.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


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


def blank(match):
    """Spaces in place of a comment or literal, keeping its line breaks so that line numbers stay right."""
    return re.sub(r"[^\n]", " ", match.group(0))


def expand_macros(code):
    """Replaces each use of an object-like macro by its body, so that "namespace NS {" with "#define NS db"
    reads as "namespace db {". One level is enough: a body naming another macro is expanded on its own line."""
    macros = {m.group(1): m.group(2).strip() for m in OBJECT_MACRO.finditer(code)}
    macros = {name: body for name, body in macros.items() if body and "\n" not in body}
    if not macros:
        return code
    word = re.compile(r"\b(" + "|".join(re.escape(name) for name in macros) + r")\b")
    out = []
    for line in code.split("\n"):
        if re.match(r"\s*#\s*define\b", line):
            out.append(line)
        else:
            out.append(word.sub(lambda m: macros[m.group(1)], line))
    return "\n".join(out)


def include_target(src, including_file, spelling, quoted):
    """The file an include names, as the compiler finds it: beside the including file (quoted form only),
    else under src/. A file that exists nowhere is placed where its spelling points."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including_file), spelling))
    under_src = os.path.normpath(os.path.join(src, spelling))
    for candidate in ([beside] if quoted else []) + [under_src]:
        if os.path.isfile(candidate):
            return candidate
    if quoted and spelling.startswith("."):
        return beside
    return under_src


def module_of(src, path, modules):
    rel = os.path.relpath(path, src)
    if rel.startswith(".."):
        return None
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 and parts[0] in modules else None


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def uses_of(text, modules, src=None, path=None):
    """(line number, used module, how) for each reference to a module in one source text."""
    found = []
    for match in INCLUDE.finditer(text):
        spelling = match.group(2)
        quoted = match.group(1) == '"'
        if src is not None and path is not None:
            used = module_of(src, include_target(src, path, spelling, quoted), modules)
        else:
            first = spelling.split("/")[0]
            used = first if "/" in spelling and first in modules else None
        if used:
            closing = '"' if quoted else ">"
            found.append((line_of(text, match.start()), used, f"#include {match.group(1)}{spelling}{closing}"))
    code = expand_macros(NOT_CODE.sub(blank, text))
    seen = set()
    for pattern, how in ((NAMESPACE, "namespace {}"), (USING_NAMESPACE, "using namespace {}"),
                         (NAMESPACE_ALIAS, "namespace alias of {}"), (QUALIFIED, "{}::")):
        for match in pattern.finditer(code):
            name = match.group(1)
            line = line_of(code, match.start(1))
            if name in modules and (line, name) not in seen:
                seen.add((line, name))
                found.append((line, name, how.format(name)))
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
            for line, used, how in uses_of(text, modules, src, path):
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
