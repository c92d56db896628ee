# The Secret Service store against a real keyring: its own program, run by a script that gives it
# a private session bus and a gnome-keyring daemon.
add_executable(integrations_google_calendar_keyring_tests
  "${CMAKE_CURRENT_LIST_DIR}/secret_service_keyring.cpp")
target_link_libraries(integrations_google_calendar_keyring_tests PRIVATE lumivar_test_support)
target_precompile_headers(integrations_google_calendar_keyring_tests REUSE_FROM lumivar_test_support)
add_test(NAME integrations_google_calendar_keyring
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/secret_service_keyring.sh"
    "$<TARGET_FILE:integrations_google_calendar_keyring_tests>")
set_tests_properties(integrations_google_calendar_keyring PROPERTIES TIMEOUT 120)
