# Tiny stand-ins of the four vision models (and broken variants), generated into the build tree
# for the model tests; the tests find them under ${PROJECT_BINARY_DIR}/test-models.
set(lumivar_test_models_dir "${PROJECT_BINARY_DIR}/test-models")
set(lumivar_test_model_files "")
foreach(model IN ITEMS centerface centerface_three_outputs face_landmark_with_attention landmarker_missing_lips
    landmarker_left_iris_12 open_closed_eye eye_state_one_value eye_state_nan expression
    expression_nine_values not_a_model)
  list(APPEND lumivar_test_model_files "${lumivar_test_models_dir}/${model}.onnx")
endforeach()
add_custom_command(OUTPUT ${lumivar_test_model_files}
  COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/scripts/make_test_models.py" "${lumivar_test_models_dir}"
  DEPENDS "${PROJECT_SOURCE_DIR}/scripts/make_test_models.py"
  COMMENT "Generating the test models"
  VERBATIM)
add_custom_target(lumivar_test_models ALL DEPENDS ${lumivar_test_model_files})
foreach(program IN ITEMS imaging_culling_tests imaging_culling_ml_tests imaging_culling_ml_ort_runtime_tests)
  if(TARGET ${program})
    add_dependencies(${program} lumivar_test_models lumivar_onnxruntime_beside_programs)
  endif()
endforeach()

# A runtime library that is too old, for the refusal test.
add_library(lumivar_old_onnxruntime SHARED "${CMAKE_CURRENT_LIST_DIR}/ort_runtime/old_runtime_library.c")
set_target_properties(lumivar_old_onnxruntime PROPERTIES
  OUTPUT_NAME old_onnxruntime
  LIBRARY_OUTPUT_DIRECTORY "${lumivar_test_models_dir}")
if(TARGET imaging_culling_ml_ort_runtime_tests)
  add_dependencies(imaging_culling_ml_ort_runtime_tests lumivar_old_onnxruntime)
endif()
