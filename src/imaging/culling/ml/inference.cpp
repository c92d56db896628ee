#include "imaging/culling/ml/inference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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
  static Ort::Env env = [] {
#if defined(__SANITIZE_ADDRESS__)
    // ONNX Runtime keeps a small allocation made while its environment is created after the
    // environment is released; it is the runtime's own, so the leak checker leaves it out.
    __lsan::ScopedDisabler runtime_allocations;
#endif
    return Ort::Env();
  }();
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

std::expected<std::span<const float>, std::string> read_f32_view(const Ort::Value& value) {
  try {
    if (!value.IsTensor()) return std::unexpected(std::string("output is not a tensor"));
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(std::string("tensor element type is not float"));
    }
    const size_t count = info.GetElementCount();
    return std::span<const float>(value.GetTensorData<float>(), count);
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<float>, std::string> read_f32(const Ort::Value& value) {
  auto data = read_f32_view(value);
  if (!data) return std::unexpected(std::move(data.error()));
  return std::vector<float>(data->begin(), data->end());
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

// The source taps of every output sample along one axis, flattened: output i reads `count[i]`
// consecutive source samples from `first[i]`, weighted by `weights[offset[i] ...]`.
struct AxisFilter {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<uint32_t> offset;
  std::vector<float> weights;
  // Every output is its own source sample with weight 1 (same length on both sides).
  bool identity = false;
};

// Triangle filter of support 1, widened by the reduction factor when shrinking so that every
// source sample contributes. Taps of weight zero at either end are dropped: every sum is
// non-negative and a zero tap adds +0 to it, so the sums stay the same to the bit.
AxisFilter triangle_filter(uint32_t source_len, uint32_t target_len) {
  AxisFilter filter;
  filter.first.resize(target_len);
  filter.count.resize(target_len);
  filter.offset.resize(target_len);
  const float ratio = static_cast<float>(source_len) / static_cast<float>(target_len);
  const float scaled_ratio = std::max(ratio, 1.0f);
  const float support = scaled_ratio;
  const int64_t last = static_cast<int64_t>(source_len);
  filter.weights.reserve(static_cast<size_t>(target_len) *
                         (static_cast<size_t>(std::ceil(2.0f * support)) + 2));
  std::vector<float> taps;
  filter.identity = true;
  for (uint32_t out = 0; out < target_len; ++out) {
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    const int64_t left =
        std::clamp(static_cast<int64_t>(std::floor(centre - support)), int64_t{0}, last - 1);
    const int64_t right =
        std::clamp(static_cast<int64_t>(std::ceil(centre + support)), left + 1, last);
    const float sample_centre = centre - 0.5f;
    taps.clear();
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float distance = std::fabs((static_cast<float>(i) - sample_centre) / scaled_ratio);
      const float weight = std::max(0.0f, 1.0f - distance);
      taps.push_back(weight);
      sum += weight;
    }
    if (sum > 0.0f) {
      for (float& weight : taps) weight /= sum;
    } else {
      taps.assign(taps.size(), 0.0f);
      taps.front() = 1.0f;
    }
    size_t begin = 0;
    size_t end = taps.size();
    while (end - begin > 1 && taps[begin] == 0.0f) ++begin;
    while (end - begin > 1 && taps[end - 1] == 0.0f) --end;
    filter.first[out] = static_cast<uint32_t>(left + static_cast<int64_t>(begin));
    filter.count[out] = static_cast<uint32_t>(end - begin);
    filter.offset[out] = static_cast<uint32_t>(filter.weights.size());
    filter.weights.insert(filter.weights.end(), taps.begin() + static_cast<std::ptrdiff_t>(begin),
                          taps.begin() + static_cast<std::ptrdiff_t>(end));
    filter.identity = filter.identity && filter.first[out] == out && filter.count[out] == 1 &&
                      filter.weights.back() == 1.0f;
  }
  return filter;
}

// std::round followed by a clamp to 0..255. Clamping first changes nothing; for 0 <= v <= 255
// the fraction v - trunc(v) is exact, so comparing it with 0.5 rounds halves away from zero
// exactly as std::round does.
uint8_t to_byte(float value) {
  value = std::min(std::max(value, 0.0f), 255.0f);
  const int whole = static_cast<int>(value);
  const float fraction = value - static_cast<float>(whole);
  return static_cast<uint8_t>(whole + (fraction >= 0.5f ? 1 : 0));
}

// out[i] = to_byte(values[i]) for i < n.
void to_bytes(uint8_t* out, const float* values, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // The same steps as to_byte, four lanes at a time.
  const __m128 zero = _mm_setzero_ps();
  const __m128 top = _mm_set1_ps(255.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  auto round4 = [&](const float* v) {
    const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(v), zero), top);
    const __m128i whole = _mm_cvttps_epi32(clamped);
    const __m128 fraction = _mm_sub_ps(clamped, _mm_cvtepi32_ps(whole));
    // The comparison gives all ones (-1) where the fraction reaches one half.
    return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, half)));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i low = _mm_packs_epi32(round4(values + i), round4(values + i + 4));
    const __m128i high = _mm_packs_epi32(round4(values + i + 8), round4(values + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < n; ++i) out[i] = to_byte(values[i]);
}

// acc[i] = row[i] * weight (first tap) or acc[i] += row[i] * weight, for i < n.
template <bool First>
void accumulate_bytes(float* acc, const uint8_t* row, size_t n, float weight) {
  size_t i = 0;
#if defined(__SSE2__)
  // The same multiply and add per element, four lanes at a time.
  const __m128 w = _mm_set1_ps(weight);
  const __m128i zero = _mm_setzero_si128();
  auto step = [&](float* a, __m128i quad) {
    const __m128 product = _mm_mul_ps(_mm_cvtepi32_ps(quad), w);
    _mm_storeu_ps(a, First ? product : _mm_add_ps(_mm_loadu_ps(a), product));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    step(acc + i, _mm_unpacklo_epi16(low, zero));
    step(acc + i + 4, _mm_unpackhi_epi16(low, zero));
    step(acc + i + 8, _mm_unpacklo_epi16(high, zero));
    step(acc + i + 12, _mm_unpackhi_epi16(high, zero));
  }
#endif
  for (; i < n; ++i) {
    const float product = static_cast<float>(row[i]) * weight;
    acc[i] = First ? product : acc[i] + product;
  }
}

// The horizontal pass of one row of RGB floats: sums[x * 3 + c] for every output x. `sums` has
// room for one float past the last pixel, as `row` does.
void filter_row(float* sums, const float* row, const AxisFilter& cols) {
  const size_t width = cols.first.size();
  for (size_t x = 0; x < width; ++x) {
    const float* px = row + static_cast<size_t>(cols.first[x]) * 3;
    const float* weights = &cols.weights[cols.offset[x]];
    const uint32_t count = cols.count[x];
#if defined(__SSE2__)
    // R, G, B and an unused fourth lane, each summed in tap order from zero.
    __m128 acc = _mm_setzero_ps();
    for (uint32_t k = 0; k < count; ++k, px += 3) {
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(px), _mm_set1_ps(weights[k])));
    }
    _mm_storeu_ps(sums + x * 3, acc);
#else
    float r = 0.0f, g = 0.0f, b = 0.0f;
    for (uint32_t k = 0; k < count; ++k, px += 3) {
      r += px[0] * weights[k];
      g += px[1] * weights[k];
      b += px[2] * weights[k];
    }
    sums[x * 3] = r;
    sums[x * 3 + 1] = g;
    sums[x * 3 + 2] = b;
#endif
  }
}

// The map of every byte value per channel.
using MapTable = std::array<std::array<float, 256>, 3>;

MapTable map_table(TensorMap map) {
  static constexpr float MEAN[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float STD[3] = {0.229f, 0.224f, 0.225f};
  MapTable table;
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
  return table;
}

// Writes the mapped bytes of `pixels` RGB pixels into the three planes, starting at `index`.
void map_pixels(float* tensor, size_t plane, size_t index, const uint8_t* bytes, size_t pixels,
                const MapTable& table) {
  float* r = tensor + index;
  float* g = tensor + plane + index;
  float* b = tensor + 2 * plane + index;
  for (size_t p = 0; p < pixels; ++p, bytes += 3) {
    r[p] = table[0][bytes[0]];
    g[p] = table[1][bytes[1]];
    b[p] = table[2][bytes[2]];
  }
}

// Resizes a non-empty image to width x height (both non-zero) and hands each output row of RGB
// bytes to `emit(y, bytes)`, top to bottom.
template <typename Emit>
void resize_rows(const DecodedImage& image, uint32_t width, uint32_t height, Emit&& emit) {
  // 8-bit RGB is read in place; other formats are converted first.
  RgbImage converted;
  const uint8_t* src = nullptr;
  if (!image.is_16_bit() && image.channels() == 3) {
    src = image.samples8().data();
  } else {
    converted = image.to_rgb8();
    src = converted.bytes.data();
  }
  const size_t src_row_len = static_cast<size_t>(image.width()) * 3;
  const size_t out_row_len = static_cast<size_t>(width) * 3;

  // Row by row: the vertical pass sums the source rows of one output row into floats, then the
  // horizontal pass sums those into the output row. Each sum runs over its taps in order from
  // zero. The extra float at the end lets a pixel be read as four lanes.
  const AxisFilter rows = triangle_filter(image.height(), height);
  const AxisFilter cols = triangle_filter(image.width(), width);
  std::vector<float> middle(src_row_len + 1, 0.0f);
  std::vector<float> sums(cols.identity ? 0 : out_row_len + 1, 0.0f);
  std::vector<uint8_t> row_bytes(out_row_len);
  for (uint32_t y = 0; y < height; ++y) {
    const size_t first_row = rows.first[y];
    const float* row_weights = &rows.weights[rows.offset[y]];
    accumulate_bytes<true>(middle.data(), src + first_row * src_row_len, src_row_len,
                           row_weights[0]);
    for (uint32_t k = 1; k < rows.count[y]; ++k) {
      accumulate_bytes<false>(middle.data(), src + (first_row + k) * src_row_len, src_row_len,
                              row_weights[k]);
    }
    if (cols.identity) {
      // Each sum would be 0 + v * 1, which is v.
      to_bytes(row_bytes.data(), middle.data(), out_row_len);
    } else {
      filter_row(sums.data(), middle.data(), cols);
      to_bytes(row_bytes.data(), sums.data(), out_row_len);
    }
    emit(y, row_bytes.data());
  }
}

}  // namespace

std::vector<uint8_t> preprocess_resize(const DecodedImage& image, uint32_t width, uint32_t height) {
  const size_t out_len = static_cast<size_t>(width) * height * 3;
  if (width == 0 || height == 0) return std::vector<uint8_t>(out_len, 0);
  if (image.is_empty()) {
    log::warn("imaging::inference",
              fmt::format("preprocess resize failed ({}x{} -> {}x{}); using zero tensor",
                          image.width(), image.height(), width, height));
    return std::vector<uint8_t>(out_len, 0);
  }
  std::vector<uint8_t> out(out_len);
  const size_t row_len = static_cast<size_t>(width) * 3;
  resize_rows(image, width, height, [&](uint32_t y, const uint8_t* bytes) {
    std::copy_n(bytes, row_len, out.begin() + static_cast<std::ptrdiff_t>(y * row_len));
  });
  return out;
}

std::vector<float> to_planar_tensor(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                    TensorMap map) {
  const MapTable table = map_table(map);
  const size_t plane = static_cast<size_t>(width) * height;
  std::vector<float> tensor(plane * 3, 0.0f);
  map_pixels(tensor.data(), plane, 0, bytes.data(), std::min(plane, bytes.size() / 3), table);
  return tensor;
}

void preprocess_to_planar_tensor(const DecodedImage& image, uint32_t width, uint32_t height,
                                 TensorMap map, std::span<float> tensor) {
  const size_t plane = static_cast<size_t>(width) * height;
  if (width == 0 || height == 0 || image.is_empty()) {
    const std::vector<float> packed =
        to_planar_tensor(preprocess_resize(image, width, height), width, height, map);
    std::copy_n(packed.begin(), std::min(packed.size(), tensor.size()), tensor.begin());
    return;
  }
  if (tensor.size() < plane * 3) return;
  const MapTable table = map_table(map);
  resize_rows(image, width, height, [&](uint32_t y, const uint8_t* bytes) {
    map_pixels(tensor.data(), plane, static_cast<size_t>(y) * width, bytes, width, table);
  });
}

}  // namespace lumivar::imaging::culling::ml
