# The gallery publish tests build camera files with the media tests' builders, and run a helper
# that is killed in the middle of a RAW rendering.
target_sources(imaging_publish_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../media/media_fixture.cpp")

add_executable(gallery_render_crash_helper "${CMAKE_CURRENT_LIST_DIR}/render_crash_helper.cpp")
target_link_libraries(gallery_render_crash_helper PRIVATE lumivar_photographer_lib)
target_precompile_headers(gallery_render_crash_helper REUSE_FROM lumivar_photographer_lib)
target_compile_definitions(imaging_publish_tests PRIVATE
  LUMIVAR_RENDER_CRASH_HELPER="$<TARGET_FILE:gallery_render_crash_helper>")
add_dependencies(imaging_publish_tests gallery_render_crash_helper)

# Seeds are written with designated initializers that leave most fields at their defaults, which
# g++ 12 reports as missing initializers.
target_compile_options(imaging_publish_tests PRIVATE -Wno-missing-field-initializers)

# The upload tests start s3rver (from .deps/node) behind a proxy of their own, and sign URLs
# with boto3.
target_sources(imaging_publish_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/s3rver_process.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/upload_proxy.cpp")
target_link_libraries(imaging_publish_tests PRIVATE PkgConfig::LUMIVAR_HTTPLIB)
