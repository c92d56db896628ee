# Bounded fuzz run of the media parsers. clang supplies libFuzzer; g++ compiles the code under
# test (see run_fuzz.sh). Registered only where clang is installed.
find_program(LUMIVAR_CLANG_FOR_FUZZ clang++)
if(LUMIVAR_CLANG_FOR_FUZZ)
  add_test(NAME imaging_media_fuzz
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/run_fuzz.sh" "${PROJECT_SOURCE_DIR}"
      "${PROJECT_BINARY_DIR}/fuzz/imaging_media" "${PROJECT_SOURCE_DIR}/tests/data/camera-samples" 20)
  set_tests_properties(imaging_media_fuzz PROPERTIES TIMEOUT 900 ENVIRONMENT "CXX=${CMAKE_CXX_COMPILER}")
endif()
