# Helpers for the end-to-end suites, which scripts/test.d runs against the built executable.
if(TARGET lirvex_app)
  add_executable(lirvex_e2e_seed "${CMAKE_CURRENT_LIST_DIR}/mcp/seed_vault.cpp")
  target_link_libraries(lirvex_e2e_seed PRIVATE lirvex_app lirvex_all_headers lirvex_build_tree_modules)
  add_executable(lirvex_e2e_install "${CMAKE_CURRENT_LIST_DIR}/mcp/install_clients.cpp")
  target_link_libraries(lirvex_e2e_install PRIVATE lirvex_app lirvex_all_headers lirvex_build_tree_modules)
endif()

# The desktop application with the end-to-end probe, beside the executable so that it finds the desktop module.
if(TARGET lirvex_desktop_gtk)
  add_executable(lirvex_desktop_probe "${CMAKE_CURRENT_LIST_DIR}/desktop/probe_main.cpp")
  set_target_properties(lirvex_desktop_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
  target_link_libraries(lirvex_desktop_probe PRIVATE lirvex_app lirvex_all_headers PkgConfig::WEBKIT)
  add_dependencies(lirvex_desktop_probe lirvex_desktop_gtk)
endif()

# The application's PackageKit client driven against a real daemon (tools/packagekit_clean_root.sh).
if(TARGET lirvex_packagekit)
  add_executable(lirvex_packagekit_drive "${PROJECT_SOURCE_DIR}/tools/packagekit_drive.cpp")
  target_link_libraries(lirvex_packagekit_drive PRIVATE lirvex_packagekit lirvex_util)
endif()
