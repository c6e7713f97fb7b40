# The MCP mode tests start the built executable.
if(TARGET test_app AND TARGET lirvex_desktop)
  add_dependencies(test_app lirvex_desktop)
endif()
