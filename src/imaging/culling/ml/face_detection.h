// Face detection: finds the faces of a decoded preview with the CenterFace heat-map model. Every
// output cell stands for a 4x4 block of input pixels and gives the likelihood of a face centre
// there, the box size, a sub-cell centre offset and five keypoints. The detector feeds the
// preview at its own size rounded up to a multiple of 32 and maps the boxes back to preview
// pixels.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/ml/inference.h"
#include "imaging/error.h"

namespace lumivar::imaging::culling::ml {

// One detected face in pixels of the image given to detect_faces; not clamped to it.
// Intentionally copyable value.
struct FaceDetection {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  std::array<float, 10> keypoints{};  // five points, each x then y
  float score = 0.0f;                 // heat-map value at the centre, 0 to 1
};

// The detector wrapper; the session pool lends it to one caller at a time.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct CenterFace {
  Session session;
  float score_threshold = 0.3f;
  float nms_iou_threshold = 0.3f;
  uint32_t min_face_size = 30;
  // The model input of the last call, kept so that the next call on this detector reuses the
  // memory instead of mapping tens of megabytes afresh.
  std::vector<float> input_scratch;
};

// The faces of `image`, highest score first (equal scores in no fixed order). The minimum face
// side is the larger of `min_face_size` and the detector's. Errors: OnnxRuntime with the
// runtime's text, "heatmap fh dimension is negative", "heatmap fw dimension is negative", or a
// text naming an output that breaks the model's contract.
std::expected<std::vector<FaceDetection>, ImagingError> detect_faces(CenterFace& detector,
                                                                     const DecodedImage& image,
                                                                     uint32_t min_face_size);

// The detections of the four output planes in model-input pixels, in scan order. Requires
// heat.size() >= fh*fw, scale and offset >= 2*fh*fw, keypoints >= 10*fh*fw.
std::vector<FaceDetection> decode_centerface_output(std::span<const float> heat,
                                                    std::span<const float> scale,
                                                    std::span<const float> offset,
                                                    std::span<const float> keypoints, size_t fh,
                                                    size_t fw, float score_threshold);

// Removes, keeping the order, every detection whose smaller side is below `min_size`.
void retain_min_face_size(std::vector<FaceDetection>& detections, uint32_t min_size);

// Greedy non-maximum suppression of a list ordered by score; keeps input order.
std::vector<FaceDetection> suppress_overlapping_faces(const std::vector<FaceDetection>& detections,
                                                      float iou_threshold);

// Intersection over union of two boxes; 0 without overlap or for an empty union.
float face_box_iou(const FaceDetection& a, const FaceDetection& b);

}  // namespace lumivar::imaging::culling::ml
