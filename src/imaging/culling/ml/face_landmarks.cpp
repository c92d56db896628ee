/*
 * Finds 478 landmark points of one face crop with the face landmark model and measures the focus
 * around the eyes. extract_face_landmarks pads a non-square crop to a square by repeating its
 * edges and resizes it to the model's input. It runs the session and fetches each of the seven
 * outputs by name, checking its exact length. It fills the 468 mesh points, overwrites eye and lip
 * points from the refinement tables, and appends ten iris points at each eye's mean depth. Finally
 * it maps every point back through the square's scale and padding. measure_eye_sharpness needs
 * only those points and the same crop.
 */
#include "imaging/culling/ml/face_landmarks.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "imaging/culling/ml/inference_internal.h"

namespace lumivar::imaging::culling::ml {

namespace {

// 468 points times three coordinates is the 1404 values of the mesh output.
constexpr size_t MESH_POINTS = 468;
// The first 16 entries of each eye refinement table carry the iris depth.
constexpr size_t IRIS_DEPTH_POINTS = 16;
// Widening of the eye box on each side, as a share of its extent.
constexpr float EYE_BOX_MARGIN = 0.2f;

struct NamedCount {
  const char* name;
  size_t count;
};
// The lengths follow from the tables: 142 is 71 eye points times 2, 10 is five iris points times
// 2, and 160 is 80 lip points times 2. The structured binding in extract_face_landmarks unpacks
// the outputs in this order, so the two lists must keep the same sequence.
constexpr NamedCount LANDMARK_OUTPUTS[] = {{"conv_faceflag", 1},     {"output_mesh_identity", 1404},
                                           {"output_left_eye", 142}, {"output_right_eye", 142},
                                           {"output_left_iris", 10}, {"output_right_iris", 10},
                                           {"output_lips", 160}};

ImagingError onnx_error(std::string text) {
  return ImagingError::make(ImagingErrorKind::OnnxRuntime, std::move(text));
}

// Outputs are matched by name, so their position in the session does not matter. The first match
// is copied out of the runtime's tensor.
std::expected<std::vector<float>, ImagingError> take_named_output(const detail::RunOutputs& run,
                                                                  std::string_view name) {
  for (size_t i = 0; i < run.names.size(); ++i) {
    if (run.names[i] != name) continue;
    auto data = detail::read_f32(run.values[i]);
    if (!data)
      return std::unexpected(onnx_error(fmt::format("output `{}`: {}", name, data.error())));
    return std::move(*data);
  }
  return std::unexpected(onnx_error(fmt::format("output `{}` missing from session outputs", name)));
}

// refine writes only x and y, so every refined point keeps its z from the mesh. values holds
// exactly 2N entries because of the length check done earlier.
template <size_t N>
void refine(std::array<LandmarkPoint, FACE_LANDMARK_COUNT>& points,
            const std::array<uint16_t, N>& table, const std::vector<float>& values) {
  for (size_t j = 0; j < N; ++j) {
    points[table[j]].x = values[2 * j];
    points[table[j]].y = values[2 * j + 1];
  }
}

}  // namespace

uint32_t saturating_u32(float value) {
  // The negated comparison sends NaN, negatives and zero to 0. 4294967296 is 2^32; below it the
  // value is truncated, so 2.9 gives 2.
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

std::expected<std::vector<float>, ImagingError> expect_output_len(std::vector<float> values,
                                                                  std::string_view name,
                                                                  size_t expected) {
  if (values.size() != expected) {
    return std::unexpected(
        onnx_error(fmt::format("{} expected {} elements, got {}", name, expected, values.size())));
  }
  return values;
}

float mean_eye_depth(const std::array<LandmarkPoint, FACE_LANDMARK_COUNT>& points,
                     std::span<const uint16_t> indexes) {
  // The sum starts from the first point's z, so depths of -0 keep their sign.
  if (indexes.empty()) return 0.0f;
  float sum = points[indexes[0]].z;
  for (uint16_t index : indexes.subspan(1)) sum += points[index].z;
  // Multiplying by 0.0625 is dividing by 16, which matches the count the callers pass
  // (IRIS_DEPTH_POINTS).
  return sum * 0.0625f;
}

SquaredCrop pad_to_square(const RgbImage& crop) {
  SquaredCrop out;
  // A crop that is already square is returned as is, with both paddings 0.
  if (crop.width == crop.height) {
    out.image = crop;
    return out;
  }
  const uint32_t side = std::max(crop.width, crop.height);
  // For example a 100x60 crop gives side 100, left 0 and top 20. With an odd difference the extra
  // pixel goes to the right or bottom: a width of 61 in a side of 100 gives left 19.
  out.left = (side - crop.width) / 2;
  out.top = (side - crop.height) / 2;
  out.image.width = side;
  out.image.height = side;
  out.image.bytes.assign(static_cast<size_t>(side) * side * 3, 0);
  auto at = [&](uint32_t x, uint32_t y) {
    return &out.image.bytes[(static_cast<size_t>(y) * side + x) * 3];
  };
  for (uint32_t y = 0; y < crop.height; ++y) {
    const uint8_t* row = &crop.bytes[static_cast<size_t>(y) * crop.width * 3];
    for (uint32_t x = 0; x < side; ++x) {
      uint32_t sx = 0;
      // Columns left of the crop read column 0 and columns past it read the last column, so each
      // row's side padding repeats that row's edge pixel.
      if (x >= out.left) sx = std::min(x - out.left, crop.width - 1);
      std::copy_n(row + static_cast<size_t>(sx) * 3, 3, at(x, out.top + y));
    }
  }
  const size_t row_bytes = static_cast<size_t>(side) * 3;
  // Filling the crop rows first lets the top and bottom padding copy whole finished rows, so the
  // corners repeat the corner pixels.
  for (uint32_t y = 0; y < out.top; ++y) std::copy_n(at(0, out.top), row_bytes, at(0, y));
  const uint32_t last = out.top + crop.height - 1;
  for (uint32_t y = last + 1; y < side; ++y) std::copy_n(at(0, last), row_bytes, at(0, y));
  return out;
}

std::expected<FaceLandmarks, ImagingError> extract_face_landmarks(FaceLandmarker& landmarker,
                                                                  const DecodedImage& face_crop) {
  const uint32_t size = landmarker.input_size;
  uint32_t side = face_crop.width();
  uint32_t left = 0;
  uint32_t top = 0;
  // SignedUnit maps bytes to -1..1 (v / 127.5 - 1), and Unit maps them to 0..1 (v / 255).
  const TensorMap map = landmarker.signed_input ? TensorMap::SignedUnit : TensorMap::Unit;
  std::vector<float> tensor(static_cast<size_t>(size) * size * 3);
  if (face_crop.width() == face_crop.height()) {
    preprocess_to_planar_tensor(face_crop, size, size, map, tensor);
  } else {
    SquaredCrop square = pad_to_square(face_crop.to_rgb8());
    side = square.image.width;
    left = square.left;
    top = square.top;
    preprocess_to_planar_tensor(DecodedImage::from_rgb(std::move(square.image)), size, size, map,
                                tensor);
  }
  auto run = detail::run_single_input(
      landmarker.session, tensor, {1, 3, static_cast<int64_t>(size), static_cast<int64_t>(size)});
  if (!run) return std::unexpected(run.error());

  std::vector<float> outputs[std::size(LANDMARK_OUTPUTS)];
  for (size_t k = 0; k < std::size(LANDMARK_OUTPUTS); ++k) {
    auto taken = take_named_output(*run, LANDMARK_OUTPUTS[k].name);
    if (!taken) return std::unexpected(taken.error());
    auto checked =
        expect_output_len(std::move(*taken), LANDMARK_OUTPUTS[k].name, LANDMARK_OUTPUTS[k].count);
    if (!checked) return std::unexpected(checked.error());
    outputs[k] = std::move(*checked);
  }
  const auto& [faceflag, mesh, left_eye, right_eye, left_iris, right_iris, lips] = outputs;

  FaceLandmarks result;
  auto& points = result.points;
  for (size_t i = 0; i < MESH_POINTS; ++i) {
    points[i] = {mesh[3 * i], mesh[3 * i + 1], mesh[3 * i + 2]};
  }
  refine(points, LEFT_EYE_REFINEMENT, left_eye);
  refine(points, RIGHT_EYE_REFINEMENT, right_eye);
  refine(points, LIPS_REFINEMENT, lips);
  // refine left z alone, so these depths are the mean mesh z of the first 16 points of each eye
  // table.
  const float z_left = mean_eye_depth(
      points, std::span<const uint16_t>(LEFT_EYE_REFINEMENT.data(), IRIS_DEPTH_POINTS));
  const float z_right = mean_eye_depth(
      points, std::span<const uint16_t>(RIGHT_EYE_REFINEMENT.data(), IRIS_DEPTH_POINTS));
  // The left iris fills points 468 to 472 and the right iris 473 to 477.
  for (size_t j = 0; j < 5; ++j) {
    points[468 + j] = {left_iris[2 * j], left_iris[2 * j + 1], z_left};
    points[473 + j] = {right_iris[2 * j], right_iris[2 * j + 1], z_right};
  }

  // s maps model-input coordinates to square pixels, and subtracting the padding gives crop
  // pixels. For example a 100x60 crop with size 192 has s = 0.5208, so a y of 96 becomes 50 - 20 =
  // 30. Points inside the padding can come out negative or past the crop.
  const float s = static_cast<float>(side) / static_cast<float>(size);
  const float offset_x = static_cast<float>(left);
  const float offset_y = static_cast<float>(top);
  for (LandmarkPoint& p : points) {
    p.x = std::fmaf(p.x, s, -offset_x);
    p.y = std::fmaf(p.y, s, -offset_y);
    p.z = p.z * s;
  }
  // The iris copy is taken after scaling, so it matches the scaled points.
  std::copy_n(points.begin() + 468, 10, result.iris.begin());
  // The logistic function turns the face-flag logit into 0..1.
  result.face_presence = 1.0f / (1.0f + std::exp(-faceflag[0]));
  return result;
}

float measure_eye_sharpness(const DecodedImage& face_crop, const FaceLandmarks& landmarks) {
  float min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  auto widen = [&](const std::array<uint16_t, 6>& eye) {
    for (uint16_t index : eye) {
      const LandmarkPoint& p = landmarks.points[index];
      min_x = std::fmin(min_x, p.x);
      max_x = std::fmax(max_x, p.x);
      min_y = std::fmin(min_y, p.y);
      max_y = std::fmax(max_y, p.y);
    }
  };
  widen(LEFT_EYE_EAR_POINTS);
  widen(RIGHT_EYE_EAR_POINTS);
  // The margin is a fifth of the box extent, or 1 pixel's worth at least. For example eye points
  // spanning x 40..90 give mx = 10, so the box runs from 30 to 100 before clamping to the crop.
  const float mx = EYE_BOX_MARGIN * std::fmax(max_x - min_x, 1.0f);
  const float my = EYE_BOX_MARGIN * std::fmax(max_y - min_y, 1.0f);
  const float left = std::fmax(min_x - mx, 0.0f);
  const float top = std::fmax(min_y - my, 0.0f);
  const float crop_w = static_cast<float>(face_crop.width());
  const float crop_h = static_cast<float>(face_crop.height());
  const float width = std::fmax(std::round(std::fmin(max_x + mx, crop_w) - left), 1.0f);
  const float height = std::fmax(std::round(std::fmin(max_y + my, crop_h) - top), 1.0f);
  // Clamping x0 and y0 to the crop keeps width - x0 from wrapping. A box that starts at or past
  // the far edge gets w or h of 0 and returns 0.
  const uint32_t x0 = std::min(saturating_u32(std::round(left)), face_crop.width());
  const uint32_t y0 = std::min(saturating_u32(std::round(top)), face_crop.height());
  const uint32_t w = std::min(saturating_u32(width), face_crop.width() - x0);
  const uint32_t h = std::min(saturating_u32(height), face_crop.height() - y0);
  if (w == 0 || h == 0) return 0.0f;

  const RgbImage rgb = face_crop.crop(x0, y0, w, h).to_rgb8();
  // Rec. 709 luma in integer arithmetic, rounded.
  std::vector<int32_t> grey(static_cast<size_t>(w) * h);
  for (size_t p = 0; p < grey.size(); ++p) {
    const uint8_t* px = &rgb.bytes[p * 3];
    // The weights sum to 10000 and adding 5000 rounds half up. For example white (255, 255, 255)
    // stays 255.
    grey[p] = (2126 * px[0] + 7152 * px[1] + 722 * px[2] + 5000) / 10000;
  }
  // Coordinates are clamped, so pixels beyond the border repeat the edge value. A uniform region,
  // or a 1x1 one, therefore gives a Laplacian of 0 everywhere.
  auto at = [&](int64_t x, int64_t y) {
    x = std::clamp<int64_t>(x, 0, w - 1);
    y = std::clamp<int64_t>(y, 0, h - 1);
    return grey[static_cast<size_t>(y) * w + static_cast<size_t>(x)];
  };
  std::vector<int16_t> laplacian(grey.size());
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const int32_t v = at(x, y - 1) + at(x - 1, y) - 4 * at(x, y) + at(x + 1, y) + at(x, y + 1);
      // Grey values are 0..255, so v lies in -1020..1020 and fits in int16.
      laplacian[static_cast<size_t>(y) * w + static_cast<size_t>(x)] = static_cast<int16_t>(v);
    }
  }
  double sum = 0.0;
  for (int16_t v : laplacian) sum += v;
  const double n = static_cast<double>(laplacian.size());
  const double mean = sum / n;
  double squares = 0.0;
  // Dividing by n rather than n - 1 gives the population variance, which is 0 for a uniform
  // region.
  for (int16_t v : laplacian) squares += (v - mean) * (v - mean);
  return static_cast<float>(squares / n);
}

}  // namespace lumivar::imaging::culling::ml
