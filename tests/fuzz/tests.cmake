# Fuzz targets: every tests/fuzz/targets/NAME.cpp defines LLVMFuzzerTestOneInput and becomes the
# program fuzz_NAME, with a short run over its seeds as the test fuzz_NAME. They are built only
# with LUMIVAR_FUZZ_COVERAGE (the sanitizer preset): g++ compiles everything with
# AddressSanitizer, UndefinedBehaviorSanitizer and coverage hooks, and link_fuzz_target.sh links
# the program with clang's libFuzzer (this clang cannot compile libstdc++'s std::expected, so the
# code under test cannot be compiled by clang itself). scripts/fuzz.sh runs the long campaigns.
if(LUMIVAR_FUZZ_COVERAGE)
  find_program(LUMIVAR_FUZZ_CLANG clang REQUIRED)
  find_program(LUMIVAR_FUZZ_CLANGXX clang++ REQUIRED)
  find_program(LUMIVAR_FUZZ_OBJCOPY objcopy REQUIRED)
  set(LUMIVAR_FUZZ_SMOKE_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in the test suite")
  file(GLOB fuzz_targets CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/targets/*.cpp")
  foreach(source IN LISTS fuzz_targets)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(fuzz_${name} "${source}")
    target_link_libraries(fuzz_${name} PRIVATE lumivar_photographer_lib)
    set_target_properties(fuzz_${name} PROPERTIES RULE_LAUNCH_LINK
      "bash ${CMAKE_CURRENT_LIST_DIR}/link_fuzz_target.sh ${LUMIVAR_FUZZ_CLANG} ${LUMIVAR_FUZZ_CLANGXX} ${LUMIVAR_FUZZ_OBJCOPY} ${CMAKE_CURRENT_LIST_DIR}/coverage_shim.c")
    add_test(NAME fuzz_${name}
      COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fuzz.sh" --run "$<TARGET_FILE:fuzz_${name}>"
        "${PROJECT_BINARY_DIR}/fuzz/${name}" ${LUMIVAR_FUZZ_SMOKE_SECONDS})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 600)
  endforeach()
endif()
