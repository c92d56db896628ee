#include "imaging/culling/ml/inference.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#define LUMIVAR_HAS_AVX2_PATH 1
#endif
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
                fmt::format("ONNX Runtime execution provider check failed; running on the CPU: {}",
                            e.what()));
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

#if defined(LUMIVAR_HAS_AVX2_PATH)
// The wider vector kernels below are chosen at run time on processors that have them. They do the
// same float operations per element in the same order as the four-lane ones, each rounded alike,
// so every value they give is the same to the bit.
std::atomic<bool> wide_vectors_allowed{true};

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported && wide_vectors_allowed.load(std::memory_order_relaxed);
}

// accumulate_bytes eight lanes at a time; returns how many elements it did (a multiple of 16).
template <bool First>
__attribute__((target("avx2"))) size_t accumulate_bytes_avx2(float* acc, const uint8_t* row,
                                                             size_t n, float weight) {
  const __m256 w = _mm256_set1_ps(weight);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m256 low = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), w);
    const __m256 high =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8))), w);
    if constexpr (First) {
      _mm256_storeu_ps(acc + i, low);
      _mm256_storeu_ps(acc + i + 8, high);
    } else {
      _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), low));
      _mm256_storeu_ps(acc + i + 8, _mm256_add_ps(_mm256_loadu_ps(acc + i + 8), high));
    }
  }
  return i;
}
#endif

// acc[i] = row[i] * weight (first tap) or acc[i] += row[i] * weight, for i < n.
template <bool First>
void accumulate_bytes(float* acc, const uint8_t* row, size_t n, float weight) {
  size_t i = 0;
#if defined(LUMIVAR_HAS_AVX2_PATH)
  if (has_avx2()) i = accumulate_bytes_avx2<First>(acc, row, n, weight);
#endif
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

// The columns filter with the same number of taps for every output: each window is widened to
// the largest tap count with taps of weight zero (moved left where it would pass the row's end).
// A zero tap adds +0 to a non-negative sum that starts at +0, so the sums are the same to the bit
// as over the trimmed taps, in the same order, while a fixed count lets the horizontal pass run
// without a loop per pixel.
struct FixedTaps {
  std::vector<uint32_t> first;  // the window's first source sample, per output
  std::vector<float> weights;   // `taps` weights per output
  uint32_t taps = 1;
};

FixedTaps fixed_taps(const AxisFilter& filter, uint32_t source_len) {
  FixedTaps fixed;
  for (uint32_t count : filter.count) fixed.taps = std::max(fixed.taps, count);
  const size_t outputs = filter.first.size();
  fixed.first.resize(outputs);
  fixed.weights.assign(outputs * fixed.taps, 0.0f);
  for (size_t out = 0; out < outputs; ++out) {
    const uint32_t start = std::min(filter.first[out], source_len - fixed.taps);
    fixed.first[out] = start;
    std::copy_n(&filter.weights[filter.offset[out]], filter.count[out],
                &fixed.weights[out * fixed.taps + (filter.first[out] - start)]);
  }
  return fixed;
}

// The horizontal pass of one row of RGB floats: sums[x * 3 + c] for every output x, each summed
// over its taps in order from +0. `sums` and `row` have room for one float past the last pixel,
// so that a pixel is read and written as four lanes.
// `Taps` is the tap count, or 0 for the count of `cols` read at run time.
template <uint32_t Taps>
void filter_row_fixed(float* sums, const float* row, const FixedTaps& cols, size_t from) {
  const size_t width = cols.first.size();
  const uint32_t taps = Taps == 0 ? cols.taps : Taps;
  const float* weights = cols.weights.data() + from * taps;
  for (size_t x = from; x < width; ++x, weights += taps) {
    const float* px = row + static_cast<size_t>(cols.first[x]) * 3;
#if defined(__SSE2__)
    // R, G, B and an unused fourth lane; a known count of taps is spelled out so that no loop
    // remains.
    __m128 acc = _mm_setzero_ps();
    if constexpr (Taps == 0) {
      for (uint32_t k = 0; k < taps; ++k) {
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(px + 3 * k), _mm_set1_ps(weights[k])));
      }
    } else {
      [&]<size_t... K>(std::index_sequence<K...>) {
        ((acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(px + 3 * K), _mm_set1_ps(weights[K])))),
         ...);
      }
      (std::make_index_sequence<Taps>());
    }
    _mm_storeu_ps(sums + x * 3, acc);
#else
    float r = 0.0f, g = 0.0f, b = 0.0f;
    for (uint32_t k = 0; k < taps; ++k) {
      r += px[3 * k] * weights[k];
      g += px[3 * k + 1] * weights[k];
      b += px[3 * k + 2] * weights[k];
    }
    sums[x * 3] = r;
    sums[x * 3 + 1] = g;
    sums[x * 3 + 2] = b;
#endif
  }
}

#if defined(LUMIVAR_HAS_AVX2_PATH)
// filter_row_fixed two pixels at a time, one in each half of the registers; returns how many
// pixels it did (an even number). The second pixel's store comes last, over the first one's
// unused fourth lane.
template <uint32_t Taps>
__attribute__((target("avx2"))) size_t filter_row_avx2(float* sums, const float* row,
                                                       const FixedTaps& cols) {
  const size_t width = cols.first.size();
  const uint32_t taps = Taps == 0 ? cols.taps : Taps;
  const float* weights = cols.weights.data();
  size_t x = 0;
  for (; x + 2 <= width; x += 2, weights += 2 * taps) {
    const float* left = row + static_cast<size_t>(cols.first[x]) * 3;
    const float* right = row + static_cast<size_t>(cols.first[x + 1]) * 3;
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t k = 0; k < taps; ++k) {
      const __m256 pixels = _mm256_loadu2_m128(right + 3 * k, left + 3 * k);
      const __m256 tap = _mm256_setr_m128(_mm_set1_ps(weights[k]), _mm_set1_ps(weights[taps + k]));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(pixels, tap));
    }
    _mm256_storeu2_m128(sums + (x + 1) * 3, sums + x * 3, acc);
  }
  return x;
}
#endif

void filter_row(float* sums, const float* row, const FixedTaps& cols) {
  size_t from = 0;
#if defined(LUMIVAR_HAS_AVX2_PATH)
  if (has_avx2()) {
    switch (cols.taps) {
      case 1:
        from = filter_row_avx2<1>(sums, row, cols);
        break;
      case 2:
        from = filter_row_avx2<2>(sums, row, cols);
        break;
      case 3:
        from = filter_row_avx2<3>(sums, row, cols);
        break;
      case 4:
        from = filter_row_avx2<4>(sums, row, cols);
        break;
      default:
        from = filter_row_avx2<0>(sums, row, cols);
        break;
    }
  }
#endif
  switch (cols.taps) {
    case 1:
      return filter_row_fixed<1>(sums, row, cols, from);
    case 2:
      return filter_row_fixed<2>(sums, row, cols, from);
    case 3:
      return filter_row_fixed<3>(sums, row, cols, from);
    case 4:
      return filter_row_fixed<4>(sums, row, cols, from);
    case 5:
      return filter_row_fixed<5>(sums, row, cols, from);
    case 6:
      return filter_row_fixed<6>(sums, row, cols, from);
    default:
      return filter_row_fixed<0>(sums, row, cols, from);
  }
}

constexpr float IMAGENET_MEAN[3] = {0.485f, 0.456f, 0.406f};
constexpr float IMAGENET_STD[3] = {0.229f, 0.224f, 0.225f};

// The map of one byte value `v` of channel `c`.
float map_value(TensorMap map, int c, float v) {
  switch (map) {
    case TensorMap::Identity:
      return v;
    case TensorMap::SignedUnit:
      return v / 127.5f - 1.0f;
    case TensorMap::Unit:
      return v / 255.0f;
    case TensorMap::EyeState:
      return (v - 127.0f) / 255.0f;
    case TensorMap::ImageNet:
      return (v / 255.0f - IMAGENET_MEAN[c]) / IMAGENET_STD[c];
  }
  return v;
}

// The map of every byte value per channel.
using MapTable = std::array<std::array<float, 256>, 3>;

MapTable map_table(TensorMap map) {
  MapTable table;
  for (int c = 0; c < 3; ++c) {
    for (int b = 0; b < 256; ++b) table[c][b] = map_value(map, c, static_cast<float>(b));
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

#if defined(__SSE2__)
// map_value on four values of channel `c` at once: the same operations in the same order, each
// rounded as the scalar one is.
template <TensorMap Map>
__m128 map_lanes(int c, __m128 v) {
  if constexpr (Map == TensorMap::Identity) {
    return v;
  } else if constexpr (Map == TensorMap::SignedUnit) {
    return _mm_sub_ps(_mm_div_ps(v, _mm_set1_ps(127.5f)), _mm_set1_ps(1.0f));
  } else if constexpr (Map == TensorMap::Unit) {
    return _mm_div_ps(v, _mm_set1_ps(255.0f));
  } else if constexpr (Map == TensorMap::EyeState) {
    return _mm_div_ps(_mm_sub_ps(v, _mm_set1_ps(127.0f)), _mm_set1_ps(255.0f));
  } else {
    return _mm_div_ps(_mm_sub_ps(_mm_div_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(IMAGENET_MEAN[c])),
                      _mm_set1_ps(IMAGENET_STD[c]));
  }
}

// to_byte of four values, as whole floats.
__m128 round_lanes(__m128 values) {
  const __m128 clamped = _mm_min_ps(_mm_max_ps(values, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  const __m128i whole = _mm_cvttps_epi32(clamped);
  const __m128 fraction = _mm_sub_ps(clamped, _mm_cvtepi32_ps(whole));
  // The comparison gives all ones (-1) where the fraction reaches one half.
  return _mm_cvtepi32_ps(
      _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)))));
}
#endif

#if defined(LUMIVAR_HAS_AVX2_PATH)
template <TensorMap Map>
__attribute__((target("avx2"))) __m256 map_lanes_avx2(int c, __m256 v) {
  if constexpr (Map == TensorMap::Identity) {
    return v;
  } else if constexpr (Map == TensorMap::SignedUnit) {
    return _mm256_sub_ps(_mm256_div_ps(v, _mm256_set1_ps(127.5f)), _mm256_set1_ps(1.0f));
  } else if constexpr (Map == TensorMap::Unit) {
    return _mm256_div_ps(v, _mm256_set1_ps(255.0f));
  } else if constexpr (Map == TensorMap::EyeState) {
    return _mm256_div_ps(_mm256_sub_ps(v, _mm256_set1_ps(127.0f)), _mm256_set1_ps(255.0f));
  } else {
    return _mm256_div_ps(
        _mm256_sub_ps(_mm256_div_ps(v, _mm256_set1_ps(255.0f)), _mm256_set1_ps(IMAGENET_MEAN[c])),
        _mm256_set1_ps(IMAGENET_STD[c]));
  }
}

// to_byte of eight values, as whole floats: the whole part found by rounding toward zero in
// float (exact below 2^23), one added where the fraction reaches one half.
__attribute__((target("avx2"))) __m256 round_lanes_avx2(__m256 values) {
  const __m256 clamped =
      _mm256_min_ps(_mm256_max_ps(values, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256 whole = _mm256_round_ps(clamped, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 reaches_half =
      _mm256_cmp_ps(_mm256_sub_ps(clamped, whole), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_add_ps(whole, _mm256_and_ps(reaches_half, _mm256_set1_ps(1.0f)));
}

// emit_planes_mapped eight pixels at a time; returns how many pixels it did (a multiple of 8).
// Each half of the registers holds four pixels and goes through the four-lane shuffles.
template <TensorMap Map>
__attribute__((target("avx2"))) size_t emit_planes_avx2(float* r, float* g, float* b,
                                                        const float* sums, size_t width) {
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const float* at = sums + x * 3;
    const __m256 p = round_lanes_avx2(_mm256_loadu2_m128(at + 12, at));
    const __m256 q = round_lanes_avx2(_mm256_loadu2_m128(at + 16, at + 4));
    const __m256 s = round_lanes_avx2(_mm256_loadu2_m128(at + 20, at + 8));
    const __m256 qs_red = _mm256_shuffle_ps(q, s, _MM_SHUFFLE(1, 1, 2, 2));
    const __m256 red = _mm256_shuffle_ps(p, qs_red, _MM_SHUFFLE(2, 0, 3, 0));
    const __m256 pq_green = _mm256_shuffle_ps(p, q, _MM_SHUFFLE(0, 0, 1, 1));
    const __m256 qs_green = _mm256_shuffle_ps(q, s, _MM_SHUFFLE(2, 2, 3, 3));
    const __m256 green = _mm256_shuffle_ps(pq_green, qs_green, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 pq_blue = _mm256_shuffle_ps(p, q, _MM_SHUFFLE(1, 1, 2, 2));
    const __m256 blue = _mm256_shuffle_ps(pq_blue, s, _MM_SHUFFLE(3, 0, 2, 0));
    _mm256_storeu_ps(r + x, map_lanes_avx2<Map>(0, red));
    _mm256_storeu_ps(g + x, map_lanes_avx2<Map>(1, green));
    _mm256_storeu_ps(b + x, map_lanes_avx2<Map>(2, blue));
  }
  return x;
}
#endif

// The planes r, g, b at positions 0 .. width-1 from one row of interleaved RGB sums: each sum
// rounded to a byte as to_byte does, then mapped.
template <TensorMap Map>
void emit_planes_mapped(float* r, float* g, float* b, const float* sums, size_t width,
                        const MapTable& table) {
  size_t x = 0;
#if defined(LUMIVAR_HAS_AVX2_PATH)
  if (has_avx2()) x = emit_planes_avx2<Map>(r, g, b, sums, width);
#endif
#if defined(__SSE2__)
  for (; x + 4 <= width; x += 4) {
    // Four pixels: p = R0 G0 B0 R1, q = G1 B1 R2 G2, s = B2 R3 G3 B3.
    const __m128 p = round_lanes(_mm_loadu_ps(sums + x * 3));
    const __m128 q = round_lanes(_mm_loadu_ps(sums + x * 3 + 4));
    const __m128 s = round_lanes(_mm_loadu_ps(sums + x * 3 + 8));
    const __m128 qs_red = _mm_shuffle_ps(q, s, _MM_SHUFFLE(1, 1, 2, 2));  // R2 R2 R3 R3
    const __m128 red = _mm_shuffle_ps(p, qs_red, _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 pq_green = _mm_shuffle_ps(p, q, _MM_SHUFFLE(0, 0, 1, 1));  // G0 G0 G1 G1
    const __m128 qs_green = _mm_shuffle_ps(q, s, _MM_SHUFFLE(2, 2, 3, 3));  // G2 G2 G3 G3
    const __m128 green = _mm_shuffle_ps(pq_green, qs_green, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 pq_blue = _mm_shuffle_ps(p, q, _MM_SHUFFLE(1, 1, 2, 2));  // B0 B0 B1 B1
    const __m128 blue = _mm_shuffle_ps(pq_blue, s, _MM_SHUFFLE(3, 0, 2, 0));
    _mm_storeu_ps(r + x, map_lanes<Map>(0, red));
    _mm_storeu_ps(g + x, map_lanes<Map>(1, green));
    _mm_storeu_ps(b + x, map_lanes<Map>(2, blue));
  }
#endif
  for (; x < width; ++x) {
    r[x] = table[0][to_byte(sums[x * 3])];
    g[x] = table[1][to_byte(sums[x * 3 + 1])];
    b[x] = table[2][to_byte(sums[x * 3 + 2])];
  }
}

void emit_planes(float* r, float* g, float* b, const float* sums, size_t width, TensorMap map,
                 const MapTable& table) {
  switch (map) {
    case TensorMap::Identity:
      return emit_planes_mapped<TensorMap::Identity>(r, g, b, sums, width, table);
    case TensorMap::SignedUnit:
      return emit_planes_mapped<TensorMap::SignedUnit>(r, g, b, sums, width, table);
    case TensorMap::Unit:
      return emit_planes_mapped<TensorMap::Unit>(r, g, b, sums, width, table);
    case TensorMap::EyeState:
      return emit_planes_mapped<TensorMap::EyeState>(r, g, b, sums, width, table);
    case TensorMap::ImageNet:
      return emit_planes_mapped<TensorMap::ImageNet>(r, g, b, sums, width, table);
  }
}

// Resizes a non-empty image to width x height (both non-zero) and hands each output row to
// `emit(y, sums)`, top to bottom: width * 3 interleaved RGB sums, each still to be rounded to a
// byte with to_byte.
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
  const FixedTaps fixed_cols = cols.identity ? FixedTaps{} : fixed_taps(cols, image.width());
  std::vector<float> middle(src_row_len + 1, 0.0f);
  std::vector<float> sums(cols.identity ? 0 : out_row_len + 1, 0.0f);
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
      emit(y, static_cast<const float*>(middle.data()));
    } else {
      filter_row(sums.data(), middle.data(), fixed_cols);
      emit(y, static_cast<const float*>(sums.data()));
    }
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
  resize_rows(image, width, height, [&](uint32_t y, const float* sums) {
    to_bytes(out.data() + static_cast<size_t>(y) * row_len, sums, row_len);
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
  float* const r = tensor.data();
  resize_rows(image, width, height, [&](uint32_t y, const float* sums) {
    const size_t at = static_cast<size_t>(y) * width;
    emit_planes(r + at, r + plane + at, r + 2 * plane + at, sums, width, map, table);
  });
}

void use_wide_vectors_for_testing(bool enabled) {
#if defined(LUMIVAR_HAS_AVX2_PATH)
  wide_vectors_allowed.store(enabled);
#else
  (void)enabled;
#endif
}

}  // namespace lumivar::imaging::culling::ml
