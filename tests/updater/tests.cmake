# The updater's tests serve a fake release host with cpp-httplib (a compiled library on Debian).
pkg_check_modules(LUMIVAR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(updater_tests PRIVATE PkgConfig::LUMIVAR_HTTPLIB)
