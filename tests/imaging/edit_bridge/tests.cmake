# The edit-bridge tests build their images with the media tests' builders.
target_sources(imaging_edit_bridge_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../media/media_fixture.cpp")
