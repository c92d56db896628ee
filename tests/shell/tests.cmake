# End-to-end run of the windowed program under a virtual X server and a private session bus.
if(TARGET lumivar_photographer AND LUMIVAR_SHELL_TEST_HOOKS)
  add_test(NAME shell_end_to_end
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/end_to_end.sh" "$<TARGET_FILE:lumivar_photographer>")
  set_tests_properties(shell_end_to_end PROPERTIES TIMEOUT 300 RESOURCE_LOCK windowed_program)
  # In the sanitizer build the windowed program runs with every memory error and undefined
  # behaviour fatal but without the leak check at exit: GTK, WebKitGTK and fontconfig keep memory
  # until exit by design, and the leak checker cannot tell their stacks from ours. The library's
  # own test programs keep the leak check.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
    set_tests_properties(shell_end_to_end PROPERTIES ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
  endif()
endif()

# The hand-over to the main thread, on its own without a window.
if(TARGET lumivar_photographer)
  pkg_check_modules(LUMIVAR_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  add_executable(shell_main_thread_tests "${CMAKE_CURRENT_LIST_DIR}/main_thread_cases.cpp"
    "${PROJECT_SOURCE_DIR}/src/shell/main_thread.cpp")
  target_include_directories(shell_main_thread_tests PRIVATE "${PROJECT_SOURCE_DIR}/src/shell")
  target_link_libraries(shell_main_thread_tests PRIVATE lumivar_test_support PkgConfig::LUMIVAR_TEST_GLIB)
  gtest_discover_tests(shell_main_thread_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 60)
endif()
