# The ingest tests build camera files with the media tests' builders and serve session windows
# from the shared fake HTTP server.
target_sources(imaging_ingest_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../media/media_fixture.cpp")
target_link_libraries(imaging_ingest_tests PRIVATE PkgConfig::LUMIVAR_HTTPLIB)
