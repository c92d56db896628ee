# The cull-task tests run the real culling pipeline over the stand-in models, with the shared
# cull fixture of the culling tests and the ONNX Runtime library beside the program. The
# end-to-end tests ingest real JPEGs (the ingest tests' writer), drive the commands through the
# command driver and kill a stand-in of the program's start-up (recovery_child) in mid-cull.
if(TARGET imaging_finalize_tests)
  target_sources(imaging_finalize_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../culling/cull_fixture.cpp"
                                                "${CMAKE_CURRENT_LIST_DIR}/../ingest/ingest_fixture.cpp")
  add_executable(finalize_recovery_child "${CMAKE_CURRENT_LIST_DIR}/recovery_child/main.cpp")
  target_link_libraries(finalize_recovery_child PRIVATE lumivar_photographer_lib)
  target_precompile_headers(finalize_recovery_child REUSE_FROM lumivar_photographer_lib)
  target_compile_definitions(imaging_finalize_tests PRIVATE
    LUMIVAR_RECOVERY_CHILD_PATH="$<TARGET_FILE:finalize_recovery_child>")
  add_dependencies(imaging_finalize_tests lumivar_test_models lumivar_onnxruntime_beside_programs
                   finalize_recovery_child)
endif()
