# The command driver of the end-to-end tests: built with the tests, never installed. Tests find
# it through the compile definition LUMIVAR_INVOKE_PATH (on lumivar_test_support) or the
# environment variable LUMIVAR_INVOKE of script tests.
add_executable(lumivar_invoke "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
target_link_libraries(lumivar_invoke PRIVATE lumivar_photographer_lib)
# The scripted dialogs of the tests answer the driver's dialogs.
target_include_directories(lumivar_invoke PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_compile_definitions(lumivar_invoke PRIVATE LUMIVAR_INVOKE_APP_VERSION="${PROJECT_VERSION}")
target_precompile_headers(lumivar_invoke REUSE_FROM lumivar_photographer_lib)

target_compile_definitions(lumivar_test_support PUBLIC LUMIVAR_INVOKE_PATH="$<TARGET_FILE:lumivar_invoke>")
add_dependencies(lumivar_test_support lumivar_invoke)

# The driver's own tests build camera files and culls with the media and culling tests' fixtures,
# and cull over the stand-in models with ONNX Runtime beside the driver.
target_sources(tools_lumivar_invoke_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../../imaging/media/media_fixture.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/../../imaging/culling/cull_fixture.cpp")
add_dependencies(tools_lumivar_invoke_tests lumivar_test_models lumivar_onnxruntime_beside_programs)
