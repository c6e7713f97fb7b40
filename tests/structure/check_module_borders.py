#!/usr/bin/env python3
"""What the compiler cannot see of the module borders. The build gives each module its own folder and the public
headers of the modules its lirvex_module(... DEPENDS ...) in src/CMakeLists.txt names, so an include along the
include folders that crosses a border does not compile. Left to this check:
- an include the compiler finds beside the including file ("../db/x.h", an absolute spelling, a link in the
  folder) that lands outside the including module's folder, and a computed include, which it cannot follow;
- a link under src/ that points out of its module's folder;
- naming into another module's namespace without its header ("namespace commands { class AppState; }",
  "db::Database", "using namespace db;", "namespace d = db;"), also where an object-like macro stands for the
  name;
- a file outside every module, a dependency on an unknown module, and a cycle among the declared dependencies.
Usage: check_module_borders.py REPO"""
import os
import re
import sys

# Files of other languages and the build's own; everything else under src/ may be included.
NOT_CPP_SUFFIXES = (".js", ".py", ".md", ".json", ".txt", ".in")
MODULE_CALL = re.compile(r"^\s*lirvex_module\s*\((.*?)\)", re.S | re.M)
MODULE_SECTIONS = ("SOURCES", "HEADERS", "DEPENDS", "PUBLIC_DEPENDS")
# A directive's "#" may be spelled "%:"; the operand is what follows on the (spliced, comment-free) line.
DIRECTIVE = re.compile(r"^[ \t]*(?:#|%:)[ \t]*include(?:_next)?\b[ \t]*([^\n]*)$", re.M)
LITERAL_OPERAND = re.compile(r'(["<])([^">]+)[">]')
BRACE = r"(?:\{|<%)"
ATTRIBUTES = r"(?:\[\[.*?\]\]\s*|__attribute__\s*\(\(.*?\)\)\s*)*"
NAMESPACE = re.compile(r"\bnamespace\s+" + ATTRIBUTES + r"([A-Za-z_]\w*)(?:\s*::\s*(?:inline\s+)?\w+)*\s*"
                       + ATTRIBUTES + BRACE)
# A name that a namespace or alias is made of, or that qualifies another: db::x, ::db::x, using namespace db,
# namespace d = db.
QUALIFIED = re.compile(r"(?<![\w:])(?:::\s*)?([A-Za-z_]\w*)\s*::(?!\s*\*)")
USING_NAMESPACE = re.compile(r"\busing\s+namespace\s+(?:::\s*)?([A-Za-z_]\w*)")
NAMESPACE_ALIAS = re.compile(r"\bnamespace\s+\w+\s*=\s*(?:::\s*)?([A-Za-z_]\w*)")
OBJECT_MACRO = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)(?![\w(])[ \t]*([^\n]*)$", re.M)
# Comments, string and character literals (raw strings too) say nothing about what the code uses; a digit
# separator (1'000) is no character literal.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                      r"(?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])*'", re.S)
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)


def read_modules(cmake_text):
    """Module name -> set of declared module dependencies, in declaration order; and the unknown names."""
    cmake_text = re.sub(r"#[^\n]*", "", cmake_text)
    modules = {}
    unknown = []
    for call in MODULE_CALL.finditer(cmake_text):
        words = call.group(1).split()
        name, section, depends = words[0], None, []
        for word in words[1:]:
            if word in MODULE_SECTIONS:
                section = word
            elif section in ("DEPENDS", "PUBLIC_DEPENDS"):
                depends.append(word)
        modules[name] = set()
        for dep in depends:
            # Anything that looks like a module name (no "::", no variable) must be one defined above.
            if "::" in dep or dep.startswith("$"):
                continue
            if dep in modules:
                modules[name].add(dep)
            elif dep not in modules[name]:
                unknown.append(f"{name}: DEPENDS names {dep}, which is no module defined before it")
    return modules, sorted(set(unknown), key=unknown.index)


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


def join_lines(text):
    """Joins backslash-continued lines as the compiler does; the joined lines' breaks follow the result, so
    that line numbers after it stay right."""
    lines = text.split("\n")
    result, carry, held = [], "", 0
    for line in lines:
        if line.endswith("\\"):
            carry += line[:-1]
            held += 1
            continue
        result.append(carry + line)
        result.extend([""] * held)
        carry, held = "", 0
    if carry:
        result.append(carry)
    return "\n".join(result)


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


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def module_folder(src, path):
    """The module folder (src/<first folder>) a real path lies in, or None outside src/."""
    rel = os.path.relpath(os.path.realpath(path), os.path.realpath(src))
    if rel.startswith("..") or os.sep not in rel:
        return None
    return rel.split(os.sep)[0]


def include_problems(text, src, path, owner):
    """(line, what) for each include the include folders do not decide: computed ones, and literal ones that the
    compiler finds beside the including file (or by an absolute spelling) outside the owner's folder."""
    found = []
    code = COMMENT.sub(lambda m: m.group(0) if m.group(0).startswith('"') else blank(m), join_lines(text))
    for match in DIRECTIVE.finditer(code):
        operand = match.group(1).strip()
        line = line_of(code, match.start())
        literal = LITERAL_OPERAND.match(operand)
        if not literal:
            found.append((line, f"#include {operand}: a computed include, which this check cannot follow"))
            continue
        spelling = literal.group(2)
        quoted = literal.group(1) == '"'
        if os.path.isabs(spelling):
            candidate = spelling
        elif quoted:
            candidate = os.path.join(os.path.dirname(path), spelling)
        else:
            continue
        if not os.path.exists(candidate):
            continue
        reached = module_folder(src, candidate)
        if reached != owner:
            where = f"module {reached}" if reached else "a file outside src/"
            found.append((line, f'#include {operand}: found beside the file in {where}, past the include folders'))
    return found


def namespace_uses(text, modules):
    """(line number, used module, how) for each naming into a module's namespace in one source text."""
    found = []
    code = expand_macros(NOT_CODE.sub(blank, join_lines(text)))
    seen = set()
    for pattern, how in ((NAMESPACE, "namespace {}"), (USING_NAMESPACE, "using namespace {}"),
                         (NAMESPACE_ALIAS, "namespace alias of {}"), (QUALIFIED, "{}::")):
        for match in pattern.finditer(code):
            name = match.group(1)
            line = line_of(code, match.start(1))
            if name in modules and (line, name) not in seen:
                seen.add((line, name))
                found.append((line, name, how.format(name)))
    return sorted(found)


def check(repo):
    src = os.path.join(repo, "src")
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        modules, problems = read_modules(f.read())
    cycle = find_cycle(modules)
    if cycle:
        problems.append("declared dependencies run in a circle: " + " -> ".join(cycle))
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for entry in sorted(dirs + files):
            path = os.path.join(folder, entry)
            rel = os.path.relpath(path, src)
            owner = rel.split(os.sep)[0]
            if os.path.islink(path) and module_folder(src, path) != owner:
                problems.append(f"src/{rel}: a link out of module {owner}")
        for file in sorted(files):
            path = os.path.join(folder, file)
            rel = os.path.relpath(path, src)
            owner = rel.split(os.sep)[0]
            if rel == "CMakeLists.txt" or file.endswith(NOT_CPP_SUFFIXES) or os.path.islink(path):
                continue
            if owner not in modules:
                problems.append(f"src/{rel}: its folder is no module (add a lirvex_module for it)")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for line, what in include_problems(text, src, path, owner):
                problems.append(f"src/{rel}:{line}: {what}")
            for line, used, how in namespace_uses(text, modules):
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
