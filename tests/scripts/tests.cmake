# The project's shell scripts run only programs that a fresh Debian 12 has or that install_deps.sh installs.
find_program(LIRVEX_SCRIPTS_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME scripts.ProgramsComeFromInstalledPackages
         COMMAND "${LIRVEX_SCRIPTS_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/check_commands.py" "${PROJECT_SOURCE_DIR}")
set_tests_properties(scripts.ProgramsComeFromInstalledPackages PROPERTIES LABELS scripts TIMEOUT 120)
