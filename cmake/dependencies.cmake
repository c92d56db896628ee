# Every third-party library the library links, as one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(TBB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(LUMIVAR_PC REQUIRED IMPORTED_TARGET
  sqlite3 vips libraw_r exempi-2.0 libzip tomlplusplus libbrotlidec libbrotlienc)

add_library(lumivar_deps INTERFACE)
target_link_libraries(lumivar_deps INTERFACE
  PkgConfig::LUMIVAR_PC nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog TBB::tbb
  CURL::libcurl OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(lumivar_deps INTERFACE SPDLOG_FMT_EXTERNAL)

# ONNX Runtime is loaded at run time; only its headers are used at build time.
set(LUMIVAR_ORT_DIR "${PROJECT_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "ONNX Runtime headers and library")
if(NOT EXISTS "${LUMIVAR_ORT_DIR}/include/onnxruntime/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime headers missing in ${LUMIVAR_ORT_DIR}: run scripts/install-deps.sh")
endif()
add_library(lumivar_ort_headers INTERFACE)
target_include_directories(lumivar_ort_headers SYSTEM INTERFACE "${LUMIVAR_ORT_DIR}/include/onnxruntime")
target_compile_definitions(lumivar_ort_headers INTERFACE ORT_API_MANUAL_INIT)
