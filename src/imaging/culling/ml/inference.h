// Model sessions and model input preprocessing shared by the four vision models.
//
// A Session is one ONNX Runtime inference session for one model file, running on the CPU provider
// with one intra-op and one inter-op thread (parallelism comes from several sessions, one per
// worker). Every model input is a planar float tensor [1, 3, H, W] in RGB order, built by
// resizing the picture to the model's size with a triangle filter and mapping each byte.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imaging/culling/ml/decoded_image.h"
#include "imaging/error.h"

namespace lumivar::imaging::culling::ml {

// One model session. Used by one caller at a time (the session pools lock each one).
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class Session {
 public:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates a session of the model file at `model_path`.
// Errors: OnnxRuntimeUnavailable passed on from ensure_onnx_runtime; ModelLoad with the runtime's
// text (options, "intra-threads config: {}", "inter-threads config: {}", the model file).
std::expected<Session, ImagingError> create_session(const std::filesystem::path& model_path);

// "CPUExecutionProvider" (plus "DirectMLExecutionProvider" when the runtime reports
// "DmlExecutionProvider"); empty when the runtime was unavailable at the first call. Computed
// once per process. Never fails.
std::vector<std::string> select_execution_providers();

// The picture as width x height x 3 RGB bytes, resized with a separable triangle filter over the
// whole source, each axis on its own. An empty source gives all zero bytes. Never fails.
std::vector<uint8_t> preprocess_resize(const DecodedImage& image, uint32_t width, uint32_t height);

// Per-byte maps of the model inputs, each evaluated in float in the order written.
enum class TensorMap {
  Identity,    // v
  SignedUnit,  // v / 127.5 - 1
  Unit,        // v / 255
  EyeState,    // (v - 127) / 255
  ImageNet,    // (v / 255 - mean[c]) / std[c]
};

// The planar [1, 3, height, width] tensor of an RGB byte buffer with `map` applied. Reads
// `bytes` only within its length; missing pixels stay 0.
std::vector<float> to_planar_tensor(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                    TensorMap map);

// Fills `tensor` (3 * width * height floats) with the same values as
// to_planar_tensor(preprocess_resize(image, width, height), width, height, map), row by row
// without the byte buffer in between. Every element is written, so the buffer need not be
// cleared first. Never fails.
void preprocess_to_planar_tensor(const DecodedImage& image, uint32_t width, uint32_t height,
                                 TensorMap map, std::span<float> tensor);

// Test seam: with false, the resize and the planar packing use their four-lane vector code even
// on a processor with wider vectors, so that tests can compare both. Default: true.
void use_wide_vectors_for_testing(bool enabled);

}  // namespace lumivar::imaging::culling::ml
