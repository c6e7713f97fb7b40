# The MCP mode tests start the built executable.
if(TARGET test_app AND TARGET lirvex_desktop)
  add_dependencies(test_app lirvex_desktop)
endif()
if(TARGET test_app AND TARGET lirvex_desktop_gtk)
  add_dependencies(test_app lirvex_desktop_gtk)
endif()
# A shared library that loads but offers no desktop entry.
if(TARGET test_app)
  add_library(lirvex_test_empty_module MODULE "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  add_dependencies(test_app lirvex_test_empty_module)
  target_compile_definitions(test_app PRIVATE LIRVEX_EMPTY_MODULE="$<TARGET_FILE:lirvex_test_empty_module>")
endif()
