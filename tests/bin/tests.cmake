# The console-tool tests run the built tools; the culling tools need the stand-in models of the
# build tree and the ONNX Runtime library beside the programs.
if(TARGET bin_tests)
  add_dependencies(bin_tests catalog_maker sample_loader pick_rewinder batch_rater cutoff_tuner
                   lumivar_test_models lumivar_onnxruntime_beside_programs)
endif()
