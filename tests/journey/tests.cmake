# The shoot-day journey runs the command driver through a whole engagement: it culls with the
# stand-in models (ONNX Runtime beside the programs) and uploads to s3rver, started and signed for
# with the upload tests' helpers.
target_sources(journey_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../imaging/publish/s3rver_process.cpp")
add_dependencies(journey_tests lumivar_test_models lumivar_onnxruntime_beside_programs)
# The card is planned with designated initializers that leave most fields at their defaults, which
# g++ 12 reports as missing initializers.
target_compile_options(journey_tests PRIVATE -Wno-missing-field-initializers)
