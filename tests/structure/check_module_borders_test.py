#!/usr/bin/env python3
"""The border check on small made-up trees: what it must refuse and what it must let pass."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_module_borders  # noqa: E402

CMAKE = """
# lirvex_module(commented DEPENDS nothing)
lirvex_module(util
  SOURCES text.cpp
  DEPENDS CURL::libcurl ${CMAKE_DL_LIBS})
lirvex_module(db SOURCES database.cpp HEADERS database.h DEPENDS util PUBLIC_DEPENDS util)
lirvex_module(indexer SOURCES worker.cpp DEPENDS db)
lirvex_module(watcher SOURCES watcher.cpp DEPENDS indexer)
lirvex_module(commands
  SOURCES vault.cpp
  DEPENDS db)
"""


def make_tree(root, files, cmake=CMAKE):
    os.makedirs(os.path.join(root, "src"))
    with open(os.path.join(root, "src", "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write(cmake)
    for rel, text in files.items():
        path = os.path.join(root, "src", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class BorderCheck(unittest.TestCase):
    def problems(self, files, cmake=CMAKE):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files, cmake)
            return check_module_borders.check(root)

    def test_refused(self):
        cases = [
            ("a forward declaration into another module's namespace",
             {"db/database.h": "// namespace util { is only a comment\nnamespace commands::vault {\nstruct AppState;\n}\n"},
             ["src/db/database.h:2: namespace commands: module db uses commands"]),
            ("a relative include that climbs into a higher module",
             {"commands/app_state.h": "", "db/database.cpp": '#include "../commands/app_state.h"\n'},
             ['src/db/database.cpp:1: #include "../commands/app_state.h": found beside the file in module commands']),
            ("a relative include from a nested folder",
             {"commands/app_state.h": "", "db/detail/rows.cpp": '#include "../../commands/app_state.h"\n'},
             ['src/db/detail/rows.cpp:1: #include "../../commands/app_state.h": found beside the file in module commands']),
            ("a type named through a header of a declared module",
             {"watcher/watcher.cpp": '#include "indexer/queue/worker.h"\nvoid f(const db::Database& d);\n'},
             ["src/watcher/watcher.cpp:2: db::: module watcher uses db"]),
            ("a fully qualified name",
             {"watcher/watcher.cpp": "auto x = ::db::open();\n"},
             ["src/watcher/watcher.cpp:1: db::: module watcher uses db"]),
            ("a using directive",
             {"watcher/watcher.cpp": "using namespace db;\n"},
             ["src/watcher/watcher.cpp:1: using namespace db: module watcher uses db"]),
            ("a namespace alias",
             {"watcher/watcher.cpp": "namespace store = db;\n"},
             ["src/watcher/watcher.cpp:1: namespace alias of db: module watcher uses db"]),
            ("a namespace opened through a macro",
             {"db/database.h": "#define OWNER commands\nnamespace OWNER {\nstruct AppState;\n}\n"},
             ["src/db/database.h:2: namespace commands: module db uses commands"]),
            ("a nested namespace spelled with spaces",
             {"db/database.h": "namespace commands :: vault {\n}\n"},
             ["src/db/database.h:1: namespace commands: module db uses commands"]),
            ("a relative include into a declared module, past its public headers",
             {"util/detail.h": "", "db/database.cpp": '#include "../util/detail.h"\n'},
             ['src/db/database.cpp:1: #include "../util/detail.h": found beside the file in module util']),
            ("a relative include in a file of another suffix, spliced and commented",
             {"commands/app_state.h": "", "db/rows.inc": '%:include /* x */ \\\n"../commands/app_state.h"\n'},
             ['src/db/rows.inc:1: #include "../commands/app_state.h": found beside the file in module commands']),
            ("a computed include",
             {"db/database.cpp": '#define WHERE "../commands/app_state.h"\n#include WHERE\n'},
             ["src/db/database.cpp:2: #include WHERE: a computed include"]),
            ("an absolute include",
             {"db/database.cpp": '#include "/usr/include/stdio.h"\n'},
             ['src/db/database.cpp:1: #include "/usr/include/stdio.h": found beside the file in a file outside src/']),
            ("a namespace with an attribute and a digraph brace",
             {"db/database.h": "namespace [[deprecated]] commands <% struct AppState; %>\n"},
             ["src/db/database.h:1: namespace commands: module db uses commands"]),
            ("a name after a digit separator",
             {"db/database.cpp": "int n = 1'000; auto s = commands::x; char c = 'a';\n"},
             ["src/db/database.cpp:1: commands::: module db uses commands"]),
            ("a source folder that is no module",
             {"imports/web.cpp": '#include "db/database.h"\n'},
             ["src/imports/web.cpp: its folder is no module"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                found = self.problems(files)
                self.assertEqual(len(found), len(expected), found)
                for problem, start in zip(found, expected):
                    self.assertTrue(problem.startswith(start), problem)

    def test_link_out_of_module_refused(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"db/database.cpp": "", "commands/app_state.h": ""})
            os.symlink(os.path.join(root, "src", "commands"), os.path.join(root, "src", "db", "more"))
            found = check_module_borders.check(root)
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith("src/db/more: a link out of module db"), found)

    def test_declarations_refused(self):
        cases = [
            ("a dependency on a module defined later",
             "lirvex_module(db SOURCES a.cpp DEPENDS commands)\nlirvex_module(commands SOURCES b.cpp DEPENDS db)\n",
             "db: DEPENDS names commands, which is no module defined before it"),
            ("a module that depends on itself",
             "lirvex_module(db SOURCES a.cpp DEPENDS db)\n",
             "declared dependencies run in a circle: db -> db"),
        ]
        for name, cmake, expected in cases:
            with self.subTest(name):
                self.assertIn(expected, self.problems({}, cmake))

    def test_allowed(self):
        files = {
            "db/database.cpp": '#include "db/database.h"\n#include "util/text.h"\n#include <sqlite3.h>\n'
                               "namespace db {\nnamespace detail {}\n}\n",
            "commands/vault.cpp": '#include "commands/vault.h"\n#include "db/database.h"\n#include "lirvex_version.h"\n'
                                  "namespace commands {\nnamespace fs = std::filesystem;\n}\n"
                                  "namespace db {\nclass Database;\n}\n",
            "util/nested/text.cpp": '#include "util/text.h"\n',
            "util/text.h": "",
            "db/rows.cpp": '#include "util/text.h"\n#include "database.h"\n#include "./detail/rows.h"\n'
                           '// commands::AppState in a comment\n/* using namespace commands; */\n'
                           'const char* s = "commands::AppState";\nconst char* r = R"x(namespace commands {)x";\n'
                           "auto w = detail::rows; int n = std::size_t{} ? 0 : 1;\n",
            "watcher/watcher.cpp": '#include "indexer/queue/worker.h"\nauto h = indexer::worker::handle();\n'
                                   "#define WATCH_TAG \"db::\"\n",
            "util/notes.md": '#include "commands/vault.h"\n',
            "db/detail/rows.h": '#include "../database.h"\n',
        }
        self.assertEqual(self.problems(files), [])


if __name__ == "__main__":
    unittest.main()
