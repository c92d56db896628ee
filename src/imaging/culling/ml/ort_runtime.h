// The ONNX Runtime library, loaded at run time. The program does not link the runtime: the first
// caller that needs it locates libonnxruntime.so.1 (ORT_DYLIB_PATH when it is an absolute path,
// else beside the running executable), loads it, checks its version and initialises the C++ API.
// Only a success is remembered; a failed search runs again on the next call.
//
// Thread-safe.
#pragma once

#include <expected>
#include <filesystem>

#include "imaging/error.h"

namespace lumivar::imaging::culling::ml {

// The file name of the runtime library looked for beside the executable.
inline constexpr const char* ONNX_RUNTIME_LIBRARY_FILE = "libonnxruntime.so.1";

// Returns the path of the loaded library (the same path for the rest of the process).
// Errors: OnnxRuntimeUnavailable with the reason: "cannot resolve the executable path: {}",
// "{path}: not found", "{path}: {loader error}" (also for a runtime older than 1.23) joined with
// "; ", or "no candidate locations".
std::expected<std::filesystem::path, ImagingError> ensure_onnx_runtime();

// The program's start-up call: ensure_onnx_runtime, with a failure logged at Error as
// "ONNX Runtime unavailable at startup: {}" and otherwise ignored (a cull looks again).
void ensure_onnx_runtime_at_startup();

}  // namespace lumivar::imaging::culling::ml
