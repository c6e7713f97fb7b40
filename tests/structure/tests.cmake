# Each module uses only the modules its lirvex_module(... DEPENDS ...) names; the check's own cases first.
find_program(LIRVEX_STRUCTURE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME structure.BorderCheckCases
         COMMAND "${LIRVEX_STRUCTURE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/check_module_borders_test.py")
add_test(NAME structure.ModulesUseOnlyWhatTheyDeclare
         COMMAND "${LIRVEX_STRUCTURE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/check_module_borders.py" "${PROJECT_SOURCE_DIR}")
set_tests_properties(structure.BorderCheckCases structure.ModulesUseOnlyWhatTheyDeclare
                     PROPERTIES LABELS structure TIMEOUT 120)
