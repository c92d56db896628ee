# The cull-task tests run the real culling pipeline over the stand-in models, with the shared
# cull fixture of the culling tests and the ONNX Runtime library beside the program.
if(TARGET imaging_finalize_tests)
  target_sources(imaging_finalize_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../culling/cull_fixture.cpp")
  add_dependencies(imaging_finalize_tests lumivar_test_models lumivar_onnxruntime_beside_programs)
endif()
