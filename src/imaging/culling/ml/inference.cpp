#include "imaging/culling/ml/inference.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "imaging/culling/ml/inference_internal.h"
#include "imaging/culling/ml/ort_runtime.h"
#include "lib/logging.h"

namespace lumivar::imaging::culling::ml {

struct Session::Impl {
  Ort::Session session;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

namespace detail {

Ort::Env& ort_env() {
  // A throwing first construction is retried by the next caller.
  static Ort::Env env;
  return env;
}

Ort::Session& ort_session(Session& session) { return session.impl().session; }

std::expected<RunOutputs, ImagingError> run_single_input(Session& session, std::span<float> tensor,
                                                         std::array<int64_t, 4> shape) {
  auto fail = [](const std::string& text) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::OnnxRuntime, text));
  };
  try {
    Ort::Session& ort = ort_session(session);
    Ort::AllocatorWithDefaultOptions allocator;
    // The input is bound by position; the runtime's call needs its name.
    Ort::AllocatedStringPtr input_name = ort.GetInputNameAllocated(0, allocator);
    RunOutputs outputs;
    std::vector<Ort::AllocatedStringPtr> name_holders;
    std::vector<const char*> output_names;
    const size_t output_count = ort.GetOutputCount();
    for (size_t i = 0; i < output_count; ++i) {
      name_holders.push_back(ort.GetOutputNameAllocated(i, allocator));
      output_names.push_back(name_holders.back().get());
      outputs.names.emplace_back(name_holders.back().get());
    }
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, tensor.data(), tensor.size(),
                                                       shape.data(), shape.size());
    const char* input_names[] = {input_name.get()};
    outputs.values = ort.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names.data(),
                             output_names.size());
    return outputs;
  } catch (const Ort::Exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::expected<std::vector<float>, std::string> read_f32(const Ort::Value& value) {
  try {
    if (!value.IsTensor()) return std::unexpected(std::string("output is not a tensor"));
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(std::string("tensor element type is not float"));
    }
    const size_t count = info.GetElementCount();
    const float* data = value.GetTensorData<float>();
    return std::vector<float>(data, data + count);
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<int64_t>, std::string> tensor_shape(const Ort::Value& value) {
  try {
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    return info.GetShape();
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace detail

std::expected<Session, ImagingError> create_session(const std::filesystem::path& model_path) {
  if (auto runtime = ensure_onnx_runtime(); !runtime) return std::unexpected(runtime.error());
  auto model_load = [](std::string text) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::ModelLoad, std::move(text)));
  };
  std::optional<Ort::SessionOptions> options;
  try {
    options.emplace();
  } catch (const Ort::Exception& e) {
    return model_load(e.what());
  }
  try {
    options->SetIntraOpNumThreads(1);
  } catch (const Ort::Exception& e) {
    return model_load(fmt::format("intra-threads config: {}", e.what()));
  }
  try {
    options->SetInterOpNumThreads(1);
  } catch (const Ort::Exception& e) {
    return model_load(fmt::format("inter-threads config: {}", e.what()));
  }
  try {
    // A waiting intra-op thread must not spin on a core that another worker's session needs.
    options->AddConfigEntry("session.intra_op.allow_spinning", "0");
  } catch (const Ort::Exception& e) {
    return model_load(fmt::format("intra-op spinning config: {}", e.what()));
  }
  try {
    Ort::Session session(detail::ort_env(), model_path.c_str(), *options);
    return Session(std::make_unique<Session::Impl>(Session::Impl{std::move(session)}));
  } catch (const Ort::Exception& e) {
    return model_load(e.what());
  }
}

std::vector<std::string> select_execution_providers() {
  static std::once_flag once;
  static std::vector<std::string> providers;
  std::call_once(once, [] {
    if (!ensure_onnx_runtime()) return;
    providers.push_back("CPUExecutionProvider");
    try {
      const std::vector<std::string> available = Ort::GetAvailableProviders();
      if (std::find(available.begin(), available.end(), "DmlExecutionProvider") !=
          available.end()) {
        providers.push_back("DirectMLExecutionProvider");
      }
    } catch (const Ort::Exception& e) {
      log::warn("imaging::inference",
                fmt::format("DirectML EP availability check failed: {}", e.what()));
    }
  });
  return providers;
}

namespace {

// The source taps of one output sample along one axis and their normalised weights.
struct AxisTaps {
  uint32_t first = 0;
  std::vector<float> weights;
};

// Triangle filter of support 1, widened by the reduction factor when shrinking so that every
// source sample contributes.
std::vector<AxisTaps> triangle_taps(uint32_t source_len, uint32_t target_len) {
  std::vector<AxisTaps> taps(target_len);
  const float ratio = static_cast<float>(source_len) / static_cast<float>(target_len);
  const float scaled_ratio = std::max(ratio, 1.0f);
  const float support = scaled_ratio;
  const int64_t last = static_cast<int64_t>(source_len);
  for (uint32_t out = 0; out < target_len; ++out) {
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    const int64_t left =
        std::clamp(static_cast<int64_t>(std::floor(centre - support)), int64_t{0}, last - 1);
    const int64_t right =
        std::clamp(static_cast<int64_t>(std::ceil(centre + support)), left + 1, last);
    const float sample_centre = centre - 0.5f;
    AxisTaps& tap = taps[out];
    tap.first = static_cast<uint32_t>(left);
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float distance = std::fabs((static_cast<float>(i) - sample_centre) / scaled_ratio);
      const float weight = std::max(0.0f, 1.0f - distance);
      tap.weights.push_back(weight);
      sum += weight;
    }
    if (sum > 0.0f) {
      for (float& weight : tap.weights) weight /= sum;
    } else {
      tap.weights.assign(tap.weights.size(), 0.0f);
      tap.weights.front() = 1.0f;
    }
  }
  return taps;
}

uint8_t to_byte(float value) {
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

}  // namespace

std::vector<uint8_t> preprocess_resize(const DecodedImage& image, uint32_t width, uint32_t height) {
  const size_t out_len = static_cast<size_t>(width) * height * 3;
  std::vector<uint8_t> out(out_len, 0);
  if (width == 0 || height == 0) return out;
  if (image.is_empty()) {
    log::warn("imaging::inference",
              fmt::format("preprocess resize failed ({}x{} -> {}x{}); using zero tensor",
                          image.width(), image.height(), width, height));
    return out;
  }
  const RgbImage rgb = image.to_rgb8();
  const uint32_t src_w = rgb.width;
  const uint32_t src_h = rgb.height;

  // Vertical pass into floats, then the horizontal pass into bytes.
  const std::vector<AxisTaps> rows = triangle_taps(src_h, height);
  std::vector<float> middle(static_cast<size_t>(src_w) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    const AxisTaps& tap = rows[y];
    for (uint32_t x = 0; x < src_w; ++x) {
      float acc[3] = {0.0f, 0.0f, 0.0f};
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        const uint8_t* px = &rgb.bytes[((tap.first + k) * src_w + x) * 3];
        for (int c = 0; c < 3; ++c) acc[c] += static_cast<float>(px[c]) * tap.weights[k];
      }
      float* dst = &middle[(static_cast<size_t>(y) * src_w + x) * 3];
      for (int c = 0; c < 3; ++c) dst[c] = acc[c];
    }
  }
  const std::vector<AxisTaps> cols = triangle_taps(src_w, width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const AxisTaps& tap = cols[x];
      float acc[3] = {0.0f, 0.0f, 0.0f};
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        const float* px = &middle[(static_cast<size_t>(y) * src_w + tap.first + k) * 3];
        for (int c = 0; c < 3; ++c) acc[c] += px[c] * tap.weights[k];
      }
      uint8_t* dst = &out[(static_cast<size_t>(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) dst[c] = to_byte(acc[c]);
    }
  }
  return out;
}

std::vector<float> to_planar_tensor(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                    TensorMap map) {
  static constexpr float MEAN[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float STD[3] = {0.229f, 0.224f, 0.225f};
  // The map of every byte value per channel, evaluated once per call.
  float table[3][256];
  for (int c = 0; c < 3; ++c) {
    for (int b = 0; b < 256; ++b) {
      const float v = static_cast<float>(b);
      switch (map) {
        case TensorMap::Identity:
          table[c][b] = v;
          break;
        case TensorMap::SignedUnit:
          table[c][b] = v / 127.5f - 1.0f;
          break;
        case TensorMap::Unit:
          table[c][b] = v / 255.0f;
          break;
        case TensorMap::EyeState:
          table[c][b] = (v - 127.0f) / 255.0f;
          break;
        case TensorMap::ImageNet:
          table[c][b] = (v / 255.0f - MEAN[c]) / STD[c];
          break;
      }
    }
  }
  const size_t plane = static_cast<size_t>(width) * height;
  std::vector<float> tensor(plane * 3, 0.0f);
  const size_t pixels = std::min(plane, bytes.size() / 3);
  for (size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) tensor[c * plane + p] = table[c][bytes[p * 3 + c]];
  }
  return tensor;
}

}  // namespace lumivar::imaging::culling::ml
