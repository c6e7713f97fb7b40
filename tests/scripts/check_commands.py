#!/usr/bin/env python3
"""Checks that every program the project's shell scripts run comes with a fresh Debian 12 (the packages of
priority "required", as debootstrap's minbase installs them, plus the toolchain the README names) or with
a package that scripts/install_deps.sh installs, directly or as a dependency. Run on a machine where
install_deps.sh has run. Usage: check_commands.py REPO"""
import glob
import os
import re
import shutil
import subprocess
import sys

# What a fresh machine has besides the required packages: the toolchain the README names.
TOOLCHAIN = ["g++", "make", "cmake", "git", "python3", "curl", "xz-utils"]
# The search path of a root shell on a fresh machine.
FRESH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# install_deps.sh installs these itself when npm is missing.
NODE = ["nodejs", "npm"]
# Node.js is a prerequisite the README names; a machine may have it from outside Debian's packages.
NODE_PROGRAMS = {"node", "npm", "npx"}

KEYWORDS = {"if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in",
            "function", "select", "time", "!", "[[", "]]", "{", "}"}
BUILTINS = {"cd", "echo", "printf", "read", "set", "export", "local", "return", "exit", "trap", "wait", "kill",
            "shift", "source", ".", "eval", "true", "false", "test", "[", "]", "type", "pwd", "umask", "ulimit",
            "declare", "readonly", "unset", "break", "continue", "let", "getopts", "hash", ":", "exec", "command"}
WRAPPERS = {"exec", "nohup", "sudo", "env", "timeout"}


def segments(text):
    """Splits shell text into simple commands (lists of words), also inside $( ) and backquotes."""
    out = []
    words, word = [], None
    state = ["normal"]  # "normal", "double", "single"
    outer = []  # for each open $( ): the enclosing (words, word, depth of state)

    def end_segment():
        nonlocal words, word
        if word is not None:
            words.append(word)
        if words:
            out.append(words)
        words, word = [], None

    i = 0
    while i < len(text):
        c = text[i]
        top = state[-1]
        if top == "single":
            if c == "'":
                state.pop()
            else:
                word = (word or "") + c
            i += 1
            continue
        if text.startswith("$(", i) and not text.startswith("$((", i) and top in ("normal", "double"):
            outer.append((words, word, len(state)))
            words, word = [], None
            state.append("normal")
            i += 2
            continue
        if top == "double":
            if c == "\\" and i + 1 < len(text):
                word = (word or "") + text[i + 1]
                i += 2
            elif c == '"':
                state.pop()
                i += 1
            else:
                word = (word or "") + c
                i += 1
            continue
        # normal
        if c == ")" and outer and outer[-1][2] + 1 == len(state):
            end_segment()
            words, word, _ = outer.pop()
            state.pop()
            word = (word or "") + "$var"
            i += 1
            continue
        if c == "\\" and i + 1 < len(text):
            if text[i + 1] != "\n":
                word = (word or "") + text[i + 1]
            i += 2
            continue
        if c == "'":
            state.append("single")
            word = word or ""
        elif c == '"':
            state.append("double")
            word = word or ""
        elif c == "#" and word is None:
            while i < len(text) and text[i] != "\n":
                i += 1
            continue
        elif text.startswith("$((", i):
            close = text.find("))", i)
            word = (word or "") + "$var"
            i = close + 2 if close >= 0 else len(text)
            continue
        elif text.startswith("${", i):
            close = text.find("}", i)
            word = (word or "") + "$var"
            i = close + 1 if close >= 0 else len(text)
            continue
        elif c == "(" and word is not None and word.endswith("="):
            # an array assignment: its elements are no commands
            j = i + 1
            while j < len(text) and text[j] != ")":
                if text[j] == "#" and text[j - 1] in " \t\n":
                    j = text.find("\n", j)
                    if j < 0:
                        j = len(text)
                    continue
                j += 1
            word += "(...)"
            i = j + 1
            continue
        elif c in ";&|(){}`\n":
            end_segment()
        elif c in " \t":
            if word is not None:
                words.append(word)
            word = None
        elif c in "<>":
            # a redirection and its target are no command
            if word is not None and not word.isdigit():
                words.append(word)
            word = None
            j = i
            while j < len(text) and text[j] in "<>&":
                j += 1
            while j < len(text) and text[j] in " \t":
                j += 1
            k = j
            while k < len(text) and text[k] not in " \t\n;&|)":
                k += 1
            if text.startswith("$(", j) or text.startswith('"', j):
                word = None
                # let the scanner read the target (it may hold a substitution) as a word of its own
                i = j
                words.append("$var")
                continue
            i = k
            continue
        else:
            word = (word or "") + c
        i += 1
    end_segment()
    return out


def strip_heredocs(text):
    """Removes here-document bodies that are not shell (those fed to python3 or written to non-script files)."""
    lines = text.split("\n")
    kept = []
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.search(r"<<-?\s*['\"]?(\w+)['\"]?", line)
        kept.append(re.sub(r"<<-?\s*['\"]?\w+['\"]?", "", line))
        i += 1
        if not m:
            continue
        body = []
        while i < len(lines) and lines[i].strip() != m.group(1):
            body.append(lines[i])
            i += 1
        i += 1
        shell_body = "python" not in line and ".desktop" not in line
        if shell_body:
            # An unquoted delimiter: the body is expanded once, so its escapes stand for the characters.
            if not re.search(r"<<-?\s*['\"]", line):
                body = [re.sub(r"\\([$`\\])", r"\1", b) for b in body]
            kept.extend(strip_heredocs("\n".join(body)).split("\n"))
    return "\n".join(kept)


def commands_of(path):
    text = strip_heredocs(open(path, encoding="utf-8").read())
    functions = set(re.findall(r"^\s*(\w[\w-]*)\s*\(\)\s*\{", text, re.M))
    optional = set(re.findall(r"command -v\s+([\w.+-]+)", text))
    found = set()
    for words in segments(text):
        k = 0
        while k < len(words):
            w = words[k]
            if re.fullmatch(r"[A-Za-z_]\w*=.*", w) or w in KEYWORDS:
                k += 1
                continue
            if w in WRAPPERS:
                if w != "exec":
                    found.add(w)
                k += 1
                while k < len(words) and (words[k].startswith("-") or re.fullmatch(r"[0-9.]+[smhd]?", words[k])
                                          or re.fullmatch(r"[A-Za-z_]\w*=.*", words[k])):
                    k += 1
                continue
            if w == "$SUDO" or w == "$var":
                k += 1
                continue
            break
        if k >= len(words):
            continue
        name = words[k]
        if words[k - 1:k] == ["for"] or name in BUILTINS or name in functions or name in optional:
            continue
        if "$" in name or not re.fullmatch(r"[\w./+-]+", name):
            continue
        found.add(name)
    return found


def installed_graph():
    fmt = "${Package}\t${Status}\t${Priority}\t${Depends}\t${Pre-Depends}\t${Provides}\n"
    rows = subprocess.run(["dpkg-query", "-W", "-f=" + fmt], capture_output=True, text=True, check=True).stdout
    deps, required, providers = {}, set(), {}
    for row in rows.splitlines():
        pkg, status, priority, depends, pre, provides = row.split("\t")
        if not status.endswith(" installed"):
            continue
        pkg = pkg.split(":")[0]
        if priority == "required":
            required.add(pkg)
        alternatives = []
        for group in (depends + "," + pre).split(","):
            names = [re.sub(r"[\s(:].*", "", a.strip()) for a in group.split("|") if a.strip()]
            if names:
                alternatives.append(names)
        deps[pkg] = alternatives
        for p in provides.split(","):
            p = re.sub(r"[\s(].*", "", p.strip())
            if p:
                providers.setdefault(p, []).append(pkg)
    return deps, required, providers


def closure(roots, deps, providers):
    seen, todo = set(), list(roots)
    while todo:
        pkg = todo.pop()
        if pkg in seen:
            continue
        seen.add(pkg)
        for names in deps.get(pkg, []):
            # the first alternative that is installed here, as apt would pick it
            for name in names:
                if name in deps:
                    todo.append(name)
                    break
                if name in providers:
                    todo.append(providers[name][0])
                    break
    return seen


def owners(programs):
    """Each program's path and the package that owns it (one dpkg query for all)."""
    paths = {}
    for program in programs:
        path = program if "/" in program else shutil.which(program, path=FRESH_PATH)
        if not path:
            paths[program] = (None, [])
            continue
        candidates = {path, os.path.realpath(path)}
        for p in list(candidates):
            for prefix in ("/usr/bin/", "/usr/sbin/"):
                if p.startswith(prefix):
                    candidates.add("/" + p[len("/usr/"):])
        paths[program] = (path, sorted(candidates))
    every = sorted({c for _, cands in paths.values() for c in cands})
    listing = subprocess.run(["dpkg", "-S"] + every, capture_output=True, text=True).stdout if every else ""
    owner_of = {}
    for line in listing.splitlines():
        pkgs, _, file = line.partition(": ")
        owner_of[file] = pkgs.split(",")[0].split(":")[0].strip()
    out = {}
    for program, (path, cands) in paths.items():
        out[program] = (path, next((owner_of[c] for c in cands if c in owner_of), None))
    return out


def main():
    repo = sys.argv[1]
    listed = re.search(r"DEB_PACKAGES=\((.*?)\n\)", open(os.path.join(repo, "scripts/install_deps.sh")).read(), re.S)
    packages = re.sub(r"#.*", "", listed.group(1)).split()
    deps, required, providers = installed_graph()
    fresh = closure(required | set(TOOLCHAIN), deps, providers)
    provided = fresh | closure(set(packages) | set(NODE), deps, providers)

    scripts = sorted(glob.glob(os.path.join(repo, "scripts", "*.sh")) + glob.glob(os.path.join(repo, "scripts/test.d/*.sh"))
                     + glob.glob(os.path.join(repo, "tests", "**", "*.sh"), recursive=True))
    scripts = [s for s in scripts if "/node_modules/" not in s]
    failures = []
    for script in scripts:
        rel = os.path.relpath(script, repo)
        programs = [p for p in commands_of(script) if not p.startswith(("./", "../"))]
        for program, (path, pkg) in sorted(owners(programs).items()):
            if path is None:
                failures.append(f"{rel}: `{program}` is not installed")
            elif pkg is None and program in NODE_PROGRAMS:
                continue
            elif pkg is None:
                failures.append(f"{rel}: `{program}` ({path}) belongs to no Debian package")
            elif pkg not in provided:
                failures.append(f"{rel}: `{program}` comes from {pkg}, which install_deps.sh does not install")
    for f in failures:
        print(f)
    print(f"{len(scripts)} scripts checked, {len(failures)} programs missing from a fresh machine")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
