# Helpers for the end-to-end suites, which scripts/test.d runs against the built executable.
if(TARGET lirvex_desktop_lib)
  add_executable(lirvex_e2e_seed "${CMAKE_CURRENT_LIST_DIR}/mcp/seed_vault.cpp")
  target_link_libraries(lirvex_e2e_seed PRIVATE lirvex_desktop_lib)
  add_executable(lirvex_e2e_install "${CMAKE_CURRENT_LIST_DIR}/mcp/install_clients.cpp")
  target_link_libraries(lirvex_e2e_install PRIVATE lirvex_desktop_lib)
endif()
