# The fake HTTP server of the tests is built on cpp-httplib, which Debian ships as a shared library.
pkg_check_modules(LUMIVAR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(lumivar_test_support PUBLIC PkgConfig::LUMIVAR_HTTPLIB)
