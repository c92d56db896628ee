/*
 * Finds faces in one decoded image with the CenterFace model and returns their boxes in that
 * image's pixels. detect_faces rounds each side of the image up to a multiple of 32 and resizes
 * the image into the detector's reused input buffer. It runs the session and checks that the four
 * outputs are present and large enough before decoding them. Decoding keeps strict local maxima of
 * the heat map that reach the score threshold. The faces are then filtered by minimum side, sorted
 * by score, thinned by greedy non-maximum suppression and scaled from model-input pixels back to
 * image pixels.
 */
#include "imaging/culling/ml/face_detection.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "imaging/culling/ml/inference_internal.h"

namespace lumivar::imaging::culling::ml {

namespace {

// Every output cell stands for this many input pixels on each axis.
constexpr float OUTPUT_STRIDE = 4.0f;
// The model's input sides must be multiples of this.
constexpr uint32_t INPUT_ALIGNMENT = 32;

ImagingError onnx_error(std::string text) {
  return ImagingError::make(ImagingErrorKind::OnnxRuntime, std::move(text));
}

// The sum is done in 64 bits so that side + 31 cannot wrap. For example 1000 becomes 1024, 1024
// stays 1024 and 0 stays 0. The result is capped at the largest multiple of 32 that fits in 32
// bits.
uint32_t round_up_to_alignment(uint32_t side) {
  const uint64_t rounded =
      (static_cast<uint64_t>(side) + INPUT_ALIGNMENT - 1) / INPUT_ALIGNMENT * INPUT_ALIGNMENT;
  return static_cast<uint32_t>(
      std::min<uint64_t>(rounded, UINT32_MAX / INPUT_ALIGNMENT * INPUT_ALIGNMENT));
}

// A cell is a peak only if every neighbour in its 3x3 window is strictly lower. Two equal
// neighbours therefore both fail, and a flat plateau yields no detection. Neighbours outside the
// map are skipped, so edge and corner cells are compared with fewer cells.
bool is_strict_local_maximum(std::span<const float> heat, size_t fh, size_t fw, size_t r, size_t c,
                             float v) {
  for (int dr = -1; dr <= 1; ++dr) {
    for (int dc = -1; dc <= 1; ++dc) {
      if (dr == 0 && dc == 0) continue;
      const int64_t nr = static_cast<int64_t>(r) + dr;
      const int64_t nc = static_cast<int64_t>(c) + dc;
      if (nr < 0 || nc < 0 || nr >= static_cast<int64_t>(fh) || nc >= static_cast<int64_t>(fw)) {
        continue;
      }
      if (heat[static_cast<size_t>(nr) * fw + static_cast<size_t>(nc)] >= v) return false;
    }
  }
  return true;
}

// Sort key: a score that is not a number ranks last, so the order stays a strict weak order.
float sort_key(float score) { return std::isnan(score) ? -INFINITY : score; }

}  // namespace

std::vector<FaceDetection> decode_centerface_output(std::span<const float> heat,
                                                    std::span<const float> scale,
                                                    std::span<const float> offset,
                                                    std::span<const float> keypoints, size_t fh,
                                                    size_t fw, float score_threshold) {
  std::vector<FaceDetection> out;
  const size_t plane = fh * fw;
  for (size_t r = 0; r < fh; ++r) {
    for (size_t c = 0; c < fw; ++c) {
      const size_t i = r * fw + c;
      const float v = heat[i];
      if (v < score_threshold) continue;
      if (!is_strict_local_maximum(heat, fh, fw, r, c, v)) continue;
      FaceDetection d;
      // Scale plane 0 holds the log of the box height in cells and plane 1 the log of the width.
      // For example a value of 2.0 gives exp(2) * 4 ≈ 29.6 pixels.
      const float bh = std::exp(scale[i]) * OUTPUT_STRIDE;
      const float bw = std::exp(scale[plane + i]) * OUTPUT_STRIDE;
      // The centre is (row + offset + 0.5) * 4, and the top edge is the centre minus half the
      // height, in one fused multiply-add. For example r = 10, offset 0.2 and bh 29.6 give 42.8 -
      // 14.8 = 28.0.
      d.y = std::fmaf(static_cast<float>(r) + offset[i] + 0.5f, OUTPUT_STRIDE, -(bh * 0.5f));
      d.x =
          std::fmaf(static_cast<float>(c) + offset[plane + i] + 0.5f, OUTPUT_STRIDE, -(bw * 0.5f));
      // Keypoint plane 2k holds point k's y and plane 2k+1 its x, each as a share of the box
      // height or width measured from the box's top-left corner. They are stored x first, so the
      // planes swap order here.
      for (size_t k = 0; k < 5; ++k) {
        d.keypoints[2 * k + 1] = std::fmaf(keypoints[2 * k * plane + i], bh, d.y);
        d.keypoints[2 * k] = std::fmaf(keypoints[(2 * k + 1) * plane + i], bw, d.x);
      }
      d.width = bw;
      d.height = bh;
      d.score = v;
      out.push_back(d);
    }
  }
  return out;
}

void retain_min_face_size(std::vector<FaceDetection>& detections, uint32_t min_size) {
  const float minimum = static_cast<float>(min_size);
  // The negated >= also removes a box whose two sides are both NaN, because that comparison is
  // false. erase_if keeps the order of the survivors.
  std::erase_if(detections, [minimum](const FaceDetection& d) {
    // fminf passes over a side that is not a number.
    return !(std::fmin(d.width, d.height) >= minimum);
  });
}

// When iw or ih is clamped to 0 the function returns before dividing, so disjoint boxes never
// reach 0/0. For example two 10x10 boxes shifted 5 pixels apart in x give an intersection of 50, a
// union of 150 and an IoU of 0.333.
float face_box_iou(const FaceDetection& a, const FaceDetection& b) {
  const float iw = std::fmax(std::fmin(a.x + a.width, b.x + b.width) - std::fmax(a.x, b.x), 0.0f);
  const float ih = std::fmax(std::fmin(a.y + a.height, b.y + b.height) - std::fmax(a.y, b.y), 0.0f);
  const float inter = iw * ih;
  if (inter == 0.0f) return 0.0f;
  const float uni = std::fmax(a.width, 0.0f) * std::fmax(a.height, 0.0f) +
                    std::fmax(b.width, 0.0f) * std::fmax(b.height, 0.0f) - inter;
  if (uni <= 0.0f) return 0.0f;
  return inter / uni;
}

// Each kept box suppresses every later box whose IoU reaches the threshold; a box that is
// suppressed suppresses nothing. With a threshold of 0.3, the pair above (0.333) keeps only the
// first box. The cost is quadratic in the number of detections.
std::vector<FaceDetection> suppress_overlapping_faces(const std::vector<FaceDetection>& detections,
                                                      float iou_threshold) {
  std::vector<bool> suppressed(detections.size(), false);
  std::vector<FaceDetection> kept;
  for (size_t i = 0; i < detections.size(); ++i) {
    if (suppressed[i]) continue;
    kept.push_back(detections[i]);
    for (size_t j = i + 1; j < detections.size(); ++j) {
      if (!suppressed[j] && face_box_iou(detections[i], detections[j]) >= iou_threshold) {
        suppressed[j] = true;
      }
    }
  }
  return kept;
}

std::expected<std::vector<FaceDetection>, ImagingError> detect_faces(CenterFace& detector,
                                                                     const DecodedImage& image,
                                                                     uint32_t min_face_size) {
  const uint32_t w = image.width();
  const uint32_t h = image.height();
  // For example a 1000x667 image is fed as 1024x672. With a stride of 4 that gives a 256x168 heat
  // map.
  const uint32_t input_w = round_up_to_alignment(w);
  const uint32_t input_h = round_up_to_alignment(h);

  // Every element of the input is written, so the reused buffer needs no clearing.
  const size_t tensor_len = static_cast<size_t>(input_w) * input_h * 3;
  // resize reallocates only when the buffer must grow, so repeated calls on similar images reuse
  // the same memory.
  detector.input_scratch.resize(tensor_len);
  const std::span<float> tensor(detector.input_scratch);
  preprocess_to_planar_tensor(image, input_w, input_h, TensorMap::Identity, tensor);
  auto run = detail::run_single_input(
      detector.session, tensor,
      {1, 3, static_cast<int64_t>(input_h), static_cast<int64_t>(input_w)});
  if (!run) return std::unexpected(run.error());
  if (run->values.size() < 4) {
    return std::unexpected(
        onnx_error(fmt::format("centerface produced {} outputs, expected 4", run->values.size())));
  }
  // Read in place; the outputs live until the end of this call.
  std::span<const float> planes[4];
  for (size_t k = 0; k < 4; ++k) {
    auto data = detail::read_f32_view(run->values[k]);
    if (!data) return std::unexpected(onnx_error(data.error()));
    planes[k] = *data;
  }
  auto shape = detail::tensor_shape(run->values[0]);
  if (!shape) return std::unexpected(onnx_error(shape.error()));
  if (shape->size() < 4) {
    return std::unexpected(
        onnx_error(fmt::format("heatmap has {} dimensions, expected 4", shape->size())));
  }
  // The grid size is taken from the heat map's NCHW shape alone. The other outputs are held to it
  // only through the element counts checked below.
  const int64_t fh_dim = (*shape)[2];
  const int64_t fw_dim = (*shape)[3];
  if (fh_dim < 0) return std::unexpected(onnx_error("heatmap fh dimension is negative"));
  if (fw_dim < 0) return std::unexpected(onnx_error("heatmap fw dimension is negative"));
  const size_t fh = static_cast<size_t>(fh_dim);
  const size_t fw = static_cast<size_t>(fw_dim);
  const size_t plane = fh * fw;
  // These are the number of fh*fw planes each output must hold: 1 for the heat map, 2 for scale
  // (height, width), 2 for offset and 10 for five keypoint pairs. This check is what keeps the
  // unchecked indexing in decode_centerface_output in range.
  static constexpr size_t PLANES[4] = {1, 2, 2, 10};
  static constexpr const char* NAMES[4] = {"heatmap", "scale", "offset", "keypoints"};
  for (size_t k = 0; k < 4; ++k) {
    if (planes[k].size() < PLANES[k] * plane) {
      return std::unexpected(
          onnx_error(fmt::format("centerface {} output holds {} values, expected at least {}",
                                 NAMES[k], planes[k].size(), PLANES[k] * plane)));
    }
  }

  std::vector<FaceDetection> faces = decode_centerface_output(
      planes[0], planes[1], planes[2], planes[3], fh, fw, detector.score_threshold);
  // The size filter runs in model-input pixels, before the rescale below. Because input_w >= w, a
  // face that passes may end up slightly smaller than the minimum in image pixels.
  retain_min_face_size(faces, std::max(min_face_size, detector.min_face_size));
  // Suppression depends on the list being highest score first. sort_key places NaN scores last,
  // and std::sort is not stable, so equal scores end in no fixed order.
  std::sort(faces.begin(), faces.end(), [](const FaceDetection& a, const FaceDetection& b) {
    return sort_key(a.score) > sort_key(b.score);
  });
  faces = suppress_overlapping_faces(faces, detector.nms_iou_threshold);

  // Each ratio is 1 or more. For example 1024 / 1000 gives 1.024, so an x of 512 becomes 500.
  const float sx = static_cast<float>(static_cast<double>(input_w) / static_cast<double>(w));
  const float sy = static_cast<float>(static_cast<double>(input_h) / static_cast<double>(h));
  for (FaceDetection& d : faces) {
    d.x /= sx;
    d.width /= sx;
    d.y /= sy;
    d.height /= sy;
    for (size_t k = 0; k < 5; ++k) {
      d.keypoints[2 * k] /= sx;
      d.keypoints[2 * k + 1] /= sy;
    }
  }
  return faces;
}

}  // namespace lumivar::imaging::culling::ml
