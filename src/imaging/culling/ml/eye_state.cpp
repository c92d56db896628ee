/*
 * Decides how open each eye is. classify_eye_state computes the eye aspect ratio of both eyes from
 * the landmarks, and the ratios alone decide unless an eye's ratio lies in the inclusive band
 * between the closed and open thresholds. Only such an eye goes to run_eye_state_cnn, which cuts a
 * square eye crop from the face crop around that eye's six landmarks and reads the classifier's
 * second output as the open probability.
 */
#include "imaging/culling/ml/eye_state.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "imaging/culling/ml/inference_internal.h"
#include "lib/logging.h"
#include "number_text/number_text.h"

namespace lumivar::imaging::culling::ml {

namespace {

constexpr float EPSILON = 1.1920929e-7f;
constexpr float EYE_BOX_MARGIN = 0.2f;

float distance(const LandmarkPoint& a, const LandmarkPoint& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

ImagingError onnx_error(std::string text) {
  return ImagingError::make(ImagingErrorKind::OnnxRuntime, std::move(text));
}

}  // namespace

std::string_view eye_side_text(EyeSide side) { return side == EyeSide::Left ? "Left" : "Right"; }

// p1 and p4 are the eye corners, and the two vertical pairs measured over twice that width give a
// ratio that falls toward 0 as the eye closes; each of the six indices must be below
// FACE_LANDMARK_COUNT.
float eye_aspect_ratio(const std::array<LandmarkPoint, FACE_LANDMARK_COUNT>& points,
                       const std::array<uint16_t, 6>& eye_points) {
  const LandmarkPoint& p1 = points[eye_points[0]];
  const LandmarkPoint& p2 = points[eye_points[1]];
  const LandmarkPoint& p3 = points[eye_points[2]];
  const LandmarkPoint& p4 = points[eye_points[3]];
  const LandmarkPoint& p5 = points[eye_points[4]];
  const LandmarkPoint& p6 = points[eye_points[5]];
  const float d = 2.0f * distance(p1, p4);
  if (d < EPSILON) return 0.0f;
  return (distance(p2, p6) + distance(p3, p5)) / d;
}

// Linear between the thresholds: with open 0.25 and closed 0.18, a ratio of 0.215 gives 0.035 /
// 0.07 = 0.5. Thresholds closer together than EPSILON give 0.5 between them.
float ear_to_open_value(float ear, float open_threshold, float closed_threshold) {
  if (ear >= open_threshold) return 1.0f;
  if (ear <= closed_threshold) return 0.0f;
  if (open_threshold - closed_threshold < EPSILON) return 0.5f;
  return (ear - closed_threshold) / (open_threshold - closed_threshold);
}

std::expected<float, ImagingError> run_eye_state_cnn(EyeStateClassifier& classifier,
                                                     const DecodedImage& face_crop,
                                                     const FaceLandmarks& landmarks, EyeSide side) {
  const auto& eye = side == EyeSide::Left ? LEFT_EYE_EAR_POINTS : RIGHT_EYE_EAR_POINTS;
  // Bounding box of the eye's six landmarks in face-crop pixels.
  float min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (uint16_t index : eye) {
    const LandmarkPoint& p = landmarks.points[index];
    min_x = std::fmin(min_x, p.x);
    max_x = std::fmax(max_x, p.x);
    min_y = std::fmin(min_y, p.y);
    max_y = std::fmax(max_y, p.y);
  }
  // Adds a 20% margin on each side, at least 0.2 pixels for a flat eye. For x 10 to 30 and y 20 to
  // 26, the margins are 4 and 1.2 and the box is 28 × 8.4 centred at (20, 23), so half = 14 and
  // the square runs from (6, 9) to (34, 37), a 28 × 28 crop when the face crop is at least that
  // large.
  const float mx = EYE_BOX_MARGIN * std::fmax(max_x - min_x, 1.0f);
  const float my = EYE_BOX_MARGIN * std::fmax(max_y - min_y, 1.0f);
  const float ew = (max_x + mx) - (min_x - mx);
  const float eh = (max_y + my) - (min_y - my);
  const float cx = ((min_x - mx) + (max_x + mx)) / 2.0f;
  const float cy = ((min_y - my) + (max_y + my)) / 2.0f;
  const float half = std::fmax(ew, eh) / 2.0f;
  // The square is clipped to the face crop on every side, so near an edge it becomes a rectangle;
  // width and height are kept at least 1 before the room check.
  const float left = std::fmax(cx - half, 0.0f);
  const float top = std::fmax(cy - half, 0.0f);
  const float crop_w = static_cast<float>(face_crop.width());
  const float crop_h = static_cast<float>(face_crop.height());
  const float width = std::fmax(std::round(std::fmin(cx + half, crop_w) - left), 1.0f);
  const float height = std::fmax(std::round(std::fmin(cy + half, crop_h) - top), 1.0f);
  const uint32_t x0 = saturating_u32(std::round(left));
  const uint32_t y0 = saturating_u32(std::round(top));
  const uint32_t room_x = x0 < face_crop.width() ? face_crop.width() - x0 : 0;
  const uint32_t room_y = y0 < face_crop.height() ? face_crop.height() - y0 : 0;
  const uint32_t w = std::min(saturating_u32(width), room_x);
  const uint32_t h = std::min(saturating_u32(height), room_y);

  const uint32_t size = classifier.input_size;
  // An eye box that starts past the crop's edge yields an empty image instead of a crop call.
  const DecodedImage eye_crop = (w == 0 || h == 0) ? DecodedImage() : face_crop.crop(x0, y0, w, h);
  std::vector<float> tensor(static_cast<size_t>(size) * size * 3);
  preprocess_to_planar_tensor(eye_crop, size, size, TensorMap::EyeState, tensor);
  auto run = detail::run_single_input(classifier.session, tensor,
                                      {1, static_cast<int64_t>(classifier.channels),
                                       static_cast<int64_t>(size), static_cast<int64_t>(size)});
  if (!run) return std::unexpected(run.error());
  if (run->values.empty()) {
    return std::unexpected(onnx_error("eye-state CNN output expected ≥ 2 elements, got 0"));
  }
  auto output = detail::read_f32(run->values[0]);
  if (!output) return std::unexpected(onnx_error(output.error()));
  if (output->size() < 2) {
    return std::unexpected(onnx_error(
        fmt::format("eye-state CNN output expected ≥ 2 elements, got {}", output->size())));
  }
  // Output value 1 is taken as the open probability.
  float p = (*output)[1];
  if (!std::isfinite(p)) {
    log::warn("imaging::eye_state",
              fmt::format("eye-state CNN produced non-finite open probability ({}) for {} eye — "
                          "falling back to neutral 0.5",
                          number_text::shortest(p), eye_side_text(side)));
    p = 0.5f;
  }
  return p;
}

std::expected<EyeOpenness, ImagingError> classify_eye_state(EyeStateClassifier& classifier,
                                                            const DecodedImage& face_crop,
                                                            const FaceLandmarks& landmarks) {
  const float open = classifier.open_threshold;
  const float closed = classifier.closed_threshold;
  const float ear_left = eye_aspect_ratio(landmarks.points, LEFT_EYE_EAR_POINTS);
  const float ear_right = eye_aspect_ratio(landmarks.points, RIGHT_EYE_EAR_POINTS);
  // These tests are strict while ambiguous is inclusive, so a ratio exactly at a threshold goes to
  // the classifier.
  if (ear_left > open && ear_right > open) return EyeOpenness{1.0f, 1.0f, false};
  if (ear_left < closed && ear_right < closed) return EyeOpenness{0.0f, 0.0f, false};
  auto ambiguous = [&](float ear) { return closed <= ear && ear <= open; };
  // When neither eye is in the band, ear_to_open_value gives 1 for an eye above open and 0 for one
  // below closed, with no classifier call.
  if (!ambiguous(ear_left) && !ambiguous(ear_right)) {
    return EyeOpenness{ear_to_open_value(ear_left, open, closed),
                       ear_to_open_value(ear_right, open, closed), false};
  }
  // used_cnn is set because at least one eye is in the band. A classifier error on the left eye
  // returns before the right eye is examined.
  EyeOpenness result{0.0f, 0.0f, true};
  if (ambiguous(ear_left)) {
    auto p = run_eye_state_cnn(classifier, face_crop, landmarks, EyeSide::Left);
    if (!p) return std::unexpected(p.error());
    result.left_open = *p;
  } else {
    result.left_open = ear_to_open_value(ear_left, open, closed);
  }
  if (ambiguous(ear_right)) {
    auto p = run_eye_state_cnn(classifier, face_crop, landmarks, EyeSide::Right);
    if (!p) return std::unexpected(p.error());
    result.right_open = *p;
  } else {
    result.right_open = ear_to_open_value(ear_right, open, closed);
  }
  return result;
}

}  // namespace lumivar::imaging::culling::ml
