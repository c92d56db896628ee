// ONNX Runtime's C++ API for the model wrappers of this folder: session access, running a model
// on one input tensor and reading float outputs. Only files of this folder include it.
#pragma once

#ifndef ORT_API_MANUAL_INIT
#define ORT_API_MANUAL_INIT
#endif
#include <array>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "imaging/culling/ml/inference.h"
#include "imaging/error.h"

namespace lumivar::imaging::culling::ml::detail {

// The runtime's process environment; created by the first session. Throws Ort::Exception.
Ort::Env& ort_env();

Ort::Session& ort_session(Session& session);

// The outputs of one run, in the model's output order.
struct RunOutputs {
  std::vector<std::string> names;
  std::vector<Ort::Value> values;
};

// Runs `session` with `tensor` (shape `shape`) bound to the model's first input and asks for
// every output. Errors: OnnxRuntime with the runtime's text.
std::expected<RunOutputs, ImagingError> run_single_input(Session& session, std::span<float> tensor,
                                                         std::array<int64_t, 4> shape);

// The float data of one output, in place: valid as long as `value` lives. Errors as read_f32.
std::expected<std::span<const float>, std::string> read_f32_view(const Ort::Value& value);

// The float data of one output, copied. Errors: the runtime's text, or "tensor element type is
// not float" (as an error text, not yet wrapped).
std::expected<std::vector<float>, std::string> read_f32(const Ort::Value& value);

// The dimensions of one output tensor. Errors: the runtime's text.
std::expected<std::vector<int64_t>, std::string> tensor_shape(const Ort::Value& value);

}  // namespace lumivar::imaging::culling::ml::detail
