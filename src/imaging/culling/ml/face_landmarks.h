// Face landmarks: 478 points of one face crop from the face landmark model with attention: the
// 468 points of a face mesh whose eye and lip contours are replaced by the model's refined
// outputs, then five points on each iris. Also the focus measure of the eye region taken from
// those points.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/ml/inference.h"
#include "imaging/error.h"

namespace lumivar::imaging::culling::ml {

inline constexpr size_t FACE_LANDMARK_COUNT = 478;

inline constexpr std::array<uint16_t, 71> LEFT_EYE_REFINEMENT = {
    33,  7,   163, 144, 145, 153, 154, 155, 133, 246, 161, 160, 159, 158, 157, 173, 130, 25,
    110, 24,  23,  22,  26,  112, 243, 247, 30,  29,  27,  28,  56,  190, 226, 31,  228, 229,
    230, 231, 232, 233, 244, 113, 225, 224, 223, 222, 221, 189, 35,  124, 46,  53,  52,  65,
    143, 111, 117, 118, 119, 120, 121, 128, 245, 156, 70,  63,  105, 66,  107, 55,  193};
inline constexpr std::array<uint16_t, 71> RIGHT_EYE_REFINEMENT = {
    263, 249, 390, 373, 374, 380, 381, 382, 362, 466, 388, 387, 386, 385, 384, 398, 359, 255,
    339, 254, 253, 252, 256, 341, 463, 467, 260, 259, 257, 258, 286, 414, 446, 261, 448, 449,
    450, 451, 452, 453, 464, 342, 445, 444, 443, 442, 441, 413, 265, 353, 276, 283, 282, 295,
    372, 340, 346, 347, 348, 349, 350, 357, 465, 383, 300, 293, 334, 296, 336, 285, 417};
inline constexpr std::array<uint16_t, 80> LIPS_REFINEMENT = {
    61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291, 185, 40, 39, 37, 0,  267, 269, 270, 409,
    78, 95,  88, 178, 87, 14, 317, 402, 318, 324, 308, 191, 80, 81, 82, 13, 312, 311, 310, 415,
    76, 77,  90, 180, 85, 16, 315, 404, 320, 307, 306, 184, 74, 73, 72, 11, 302, 303, 304, 408,
    62, 96,  89, 179, 86, 15, 316, 403, 319, 325, 292, 183, 42, 41, 38, 12, 268, 271, 272, 407};

// The six eye points of each eye (p1 to p6 of the eye aspect ratio).
inline constexpr std::array<uint16_t, 6> LEFT_EYE_EAR_POINTS = {33, 160, 158, 133, 153, 144};
inline constexpr std::array<uint16_t, 6> RIGHT_EYE_EAR_POINTS = {263, 387, 385, 362, 380, 373};

// Intentionally copyable value.
struct LandmarkPoint {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// The landmarks of one face crop, in pixels of that crop. Intentionally copyable value.
struct FaceLandmarks {
  std::array<LandmarkPoint, FACE_LANDMARK_COUNT> points{};
  std::array<LandmarkPoint, 10> iris{};  // copy of points 468 to 477
  float face_presence = 0.0f;            // 0 to 1
};

// The landmarker wrapper; the session pool lends it to one caller at a time.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct FaceLandmarker {
  Session session;
  uint32_t input_size = 192;
  bool signed_input = true;
};

// The landmarks of a face crop of at least one pixel each way. Errors: OnnxRuntime with the
// runtime's text, "output `{}` missing from session outputs", "output `{}`: {}" or
// "{} expected {} elements, got {}".
std::expected<FaceLandmarks, ImagingError> extract_face_landmarks(FaceLandmarker& landmarker,
                                                                  const DecodedImage& face_crop);

// `values` when it holds exactly `expected` elements. Errors: OnnxRuntime
// "{} expected {} elements, got {}".
std::expected<std::vector<float>, ImagingError> expect_output_len(std::vector<float> values,
                                                                  std::string_view name,
                                                                  size_t expected);

// The mean z of the 16 listed points (summed in order, times 0.0625).
float mean_eye_depth(const std::array<LandmarkPoint, FACE_LANDMARK_COUNT>& points,
                     std::span<const uint16_t> indexes);

// The population variance of the 3x3 Laplacian over the grey eye region (both eyes' six points,
// widened by a fifth on each side). 0 or more; never fails.
float measure_eye_sharpness(const DecodedImage& face_crop, const FaceLandmarks& landmarks);

// The square of side max(width, height) around `crop`, its borders repeating the nearest edge
// pixel, with the left and top paddings.
struct SquaredCrop {
  RgbImage image;
  uint32_t left = 0;
  uint32_t top = 0;
};
SquaredCrop pad_to_square(const RgbImage& crop);

// Float to unsigned pixel count: truncation toward zero, NaN and negatives 0, saturating.
uint32_t saturating_u32(float value);

}  // namespace lumivar::imaging::culling::ml
