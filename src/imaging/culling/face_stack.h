// The face stack: turns one photo's decoded preview into a score and the signals of its best
// face. Faces come from the detector; each face runs crop -> landmarks -> eye state -> signals ->
// eye-region sharpness -> expression -> face score. A face that cannot take that road (its box
// has no area inside the preview, or the landmark or the expression model fails on it) is scored
// from the detector's keypoints with neutral values for what they cannot measure.
//
// run_face_stack is thread-safe: each call borrows one pool entry at a time, for one model call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "imaging/culling/face_signals.h"
#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/ml/expression.h"
#include "imaging/culling/ml/eye_state.h"
#include "imaging/culling/ml/face_detection.h"
#include "imaging/culling/models.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "imaging/error.h"

namespace lumivar::imaging::culling {

// The scoring profile's nine face weights.
using FaceScoreWeights = scoring_profile::ScoringWeights;

// Intentionally copyable value.
struct FaceStackResult {
  std::optional<FaceSignals> best_signals;  // present iff best_eyes is
  std::optional<ml::EyeOpenness> best_eyes;
  float score = -std::numeric_limits<float>::infinity();  // -inf without a scored face
  bool signals_usable = true;  // false when a face took the keypoint fallback
};

// Receives one stage time: the photo id, the stage label ("cull.centerface", ...) and the time
// the stage took. An empty function means stage timing is off, and no clock is read.
using StageTimingFn =
    std::function<void(std::string_view detail, std::string_view label, std::chrono::nanoseconds)>;

// The score and best-face signals of one photo. `preview` null means its decoding failed, which
// gives the no-face result. Errors: those of face detection and of the eye-state stage,
// unchanged; landmark and expression failures only send the face to the keypoint fallback.
std::expected<FaceStackResult, ImagingError> run_face_stack(std::string_view photo_id,
                                                            const ml::DecodedImage* preview,
                                                            const ModelSet& models,
                                                            const FaceScoreWeights& weights,
                                                            const StageTimingFn& timing = {});

// The crop box of a detection inside a W x H preview, in whole pixels; width or height 0 when
// the box has no area inside it.
struct CropBox {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
CropBox face_crop_box(const ml::FaceDetection& face, uint32_t preview_width,
                      uint32_t preview_height);

// Head angles of the keypoint fallback from the detector's first three keypoints.
struct KeypointHeadAngles {
  float yaw_deg = 0.0f;
  float pitch_deg = 0.0f;  // always 0
  float roll_deg = 0.0f;   // of the eye keypoints, folded into -90 to 90
};
KeypointHeadAngles keypoint_head_angles(const ml::FaceDetection& face);

// The face score of the full road.
float full_face_score(const FaceScoreWeights& weights, const ml::EyeOpenness& eyes,
                      float eye_sharpness, const FaceSignals& signals,
                      const ml::ExpressionScores& expression);

// The fallback scores, with the face crop's expression and without a crop.
float fallback_face_score_with_crop(const FaceScoreWeights& weights,
                                    const KeypointHeadAngles& angles,
                                    const ml::ExpressionScores& expression);
float fallback_face_score_without_crop(const FaceScoreWeights& weights,
                                       const KeypointHeadAngles& angles);

}  // namespace lumivar::imaging::culling
