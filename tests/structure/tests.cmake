# Each module uses only the modules its lirvex_module(... DEPENDS ...) names; the check's own cases first.
find_program(LIRVEX_STRUCTURE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME structure.BorderCheckCases
         COMMAND "${LIRVEX_STRUCTURE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/check_module_borders_test.py")
add_test(NAME structure.ModulesUseOnlyWhatTheyDeclare
         COMMAND "${LIRVEX_STRUCTURE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/check_module_borders.py" "${PROJECT_SOURCE_DIR}")
set_tests_properties(structure.BorderCheckCases structure.ModulesUseOnlyWhatTheyDeclare
                     PROPERTIES LABELS structure TIMEOUT 120)

# The compiler refuses a crossing: each case is compiled with the include folders of the module it stands in,
# and either compiles (the control case) or stops at the header it may not see.
set(LIRVEX_BORDER_CASES
  "declared|indexer|"
  "undeclared_module|db|indexer/file_kind.h"
  "private_header|indexer|db/vector_store.h"
  "undeclared_transitive|watcher|account/workspace.h"
  "computed_include|indexer|db/vector_store.h"
  "spliced_include|indexer|mcp/server.h"
  "angle_include|db|commands/app_state.h")
foreach(case ${LIRVEX_BORDER_CASES})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 module)
  list(GET fields 2 refused)
  set(includes "$<TARGET_PROPERTY:lirvex_${module},INCLUDE_DIRECTORIES>")
  add_test(NAME structure.CompilerRefusesCrossing.${name}
           COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -fsyntax-only "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>"
                   "${CMAKE_CURRENT_LIST_DIR}/crossings/${name}.cpp"
           COMMAND_EXPAND_LISTS)
  if(refused)
    string(REPLACE "." "\\." refused_pattern "${refused}")
    set_tests_properties(structure.CompilerRefusesCrossing.${name} PROPERTIES
                         PASS_REGULAR_EXPRESSION "${refused_pattern}: No such file or directory")
  endif()
  set_tests_properties(structure.CompilerRefusesCrossing.${name} PROPERTIES LABELS structure TIMEOUT 120)
endforeach()
