# The culling harness tests load the stand-in models of the build tree with the ONNX Runtime
# library beside the test program.
if(TARGET tools_tests)
  add_dependencies(tools_tests lumivar_test_models lumivar_onnxruntime_beside_programs)
endif()
