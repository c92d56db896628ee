# End-to-end run of the windowed program under a virtual X server and a private session bus.
if(TARGET lumivar_photographer)
  add_test(NAME shell_end_to_end
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/end_to_end.sh" "$<TARGET_FILE:lumivar_photographer>")
  set_tests_properties(shell_end_to_end PROPERTIES TIMEOUT 300 RESOURCE_LOCK windowed_program)
endif()
