/*
 * Scores the faces of one preview for culling. run_face_stack detects faces and scores each one by
 * one of two paths. The full path crops the face, extracts landmarks, classifies eye state,
 * computes FaceSignals and eye sharpness, classifies expression, and applies the weights. A
 * keypoint fallback from the detector's keypoints is used when the box is empty or when the
 * landmarker or the full path's expression call fails. The profile's double weights are narrowed
 * to floats once per call, and every score is one fixed chain of fused multiply-adds. An optional
 * timing sink receives each stage's duration and the call's total, keyed by photo id.
 */
#include "imaging/culling/face_stack.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "lib/logging.h"

namespace lumivar::imaging::culling {

namespace {

constexpr std::string_view LOG_TARGET = "imaging::culling";
constexpr float EPSILON = 1.1920929e-7f;
constexpr float DEGREES_PER_RADIAN = 57.29578f;
// tanh(100 / 150) in float: the fallback assumes an eye-region sharpness of 100.
constexpr float FALLBACK_SHARPNESS_TERM = 0.582783f;
constexpr uint32_t MIN_FACE_SIZE = 30;

// The nine profile weights as floats, in the order full_score applies them.
struct Weights {
  float sharpness, eyes, smile, gaze, pose, mouth, pleasant, negative, arousal;
};

Weights narrow(const FaceScoreWeights& w) {
  return {static_cast<float>(w.sharpness_eye_region),
          static_cast<float>(w.eyes_open),
          static_cast<float>(w.smile_genuine),
          static_cast<float>(w.gaze_at_camera),
          static_cast<float>(w.head_pose_extreme_penalty),
          static_cast<float>(w.mouth_open_penalty),
          static_cast<float>(w.expression_pleasant_reward),
          static_cast<float>(w.expression_negative_penalty),
          static_cast<float>(w.expression_arousal_extreme_penalty)};
}

// Example: pose 0.4 gives -0.4, and any pose above 1 gives -1, so a pose never costs more than its
// weight.
float pose_penalty(float pose) { return pose > 1.0f ? -1.0f : -pose; }

// Only arousal above 0.6 is penalised: 0.9 gives 0.3, and 0.5 gives 0.
float arousal_excess(float arousal) { return std::fmax(0.0f, arousal - 0.6f); }

float full_score(const Weights& w, const ml::EyeOpenness& eyes_open, float sharpness,
                 const FaceSignals& signals, const ml::ExpressionScores& expression) {
  float eyes = static_cast<float>(
      (static_cast<double>(eyes_open.left_open) + static_cast<double>(eyes_open.right_open)) / 2.0);
  // The eye mean is taken in double, and a non-finite mean becomes the neutral 0.5.
  if (!std::isfinite(eyes)) eyes = 0.5f;
  // fmax skips a single NaN operand, so one NaN angle drops out of the pose. Example: yaw 45,
  // pitch 0 and roll 9 give 0.5, 0 and 0.2, so the pose is 0.5 and the penalty -0.5.
  const float pose = std::fmax(
      std::fmax(std::fabs(signals.head_yaw_deg) / 90.0f, std::fabs(signals.head_pitch_deg) / 45.0f),
      std::fabs(signals.head_roll_deg) / 45.0f);
  // The pleasant reward shrinks as the mouth opens and disappears at an openness of 1 or more.
  const float mouth_factor = std::fmax(0.0f, 1.0f - signals.mouth_openness);
  // Each term is folded into s by one fused multiply-add in this fixed order. Reordering the terms
  // or splitting a fmaf into a multiply and an add can change the low bits of the score, and with
  // them which face wins a near tie.
  float s = w.sharpness * std::tanh(sharpness / 150.0f);
  s = std::fmaf(w.eyes, eyes, s);
  s = std::fmaf(w.smile, signals.smile_score, s);
  s = std::fmaf(w.gaze, signals.gaze_at_camera, s);
  s = std::fmaf(w.pose, pose_penalty(pose), s);
  s = std::fmaf(w.mouth, -signals.mouth_openness, s);
  s = std::fmaf(w.pleasant, expression.pleasant * mouth_factor, s);
  s = std::fmaf(w.negative, -expression.negative, s);
  s = std::fmaf(w.arousal, -arousal_excess(expression.arousal), s);
  return s;
}

float fallback_pose_penalty(const KeypointHeadAngles& angles) {
  float yaw_term = std::fabs(angles.yaw_deg) / 90.0f;
  // A NaN yaw counts as 0 and a NaN roll is dropped by fmax. Pitch is not used, because keypoints
  // give none.
  if (std::isnan(yaw_term)) yaw_term = 0.0f;
  const float q = std::fmax(std::fmax(yaw_term, 0.0f), std::fabs(angles.roll_deg) / 45.0f);
  return pose_penalty(q);
}

// The terms shared by every fallback score with a crop: eyes, smile and gaze at 0.5 plus the fixed
// sharpness term. run_face_stack computes it once per call and reuses it for each face.
float base_with_crop(const Weights& w) {
  return std::fmaf(
      w.gaze, 0.5f,
      std::fmaf(w.smile, 0.5f, std::fmaf(w.eyes, 0.5f, FALLBACK_SHARPNESS_TERM * w.sharpness)));
}

// Without a crop there is no sharpness: its term is zero for any finite weight.
float base_without_crop(const Weights& w) {
  return std::fmaf(w.gaze, 0.5f,
                   std::fmaf(w.smile, 0.5f, std::fmaf(w.eyes, 0.5f, 0.0f * w.sharpness)));
}

// Unlike full_score, the pleasant reward is not scaled by a mouth factor, since no mouth openness
// is known. The mouth term adds a zero.
float fallback_with_crop(const Weights& w, float base, const KeypointHeadAngles& angles,
                         const ml::ExpressionScores& expression) {
  float s = base;
  s = std::fmaf(w.pose, fallback_pose_penalty(angles), s);
  s = std::fmaf(w.mouth, -0.0f, s);
  s = std::fmaf(w.pleasant, expression.pleasant, s);
  s = std::fmaf(w.negative, -expression.negative, s);
  s = std::fmaf(w.arousal, -arousal_excess(expression.arousal), s);
  return s;
}

// For finite weights, only the pose term moves the score away from base. Every expression term
// adds zero, because no crop was classified.
float fallback_without_crop(const Weights& w, float base, const KeypointHeadAngles& angles) {
  float s = base;
  s = std::fmaf(w.pose, fallback_pose_penalty(angles), s);
  s = std::fmaf(w.mouth, -0.0f, s);
  s = std::fmaf(w.pleasant, 0.0f, s);
  s = std::fmaf(w.negative, -0.0f, s);
  s = std::fmaf(w.arousal, -0.0f, s);
  return s;
}

// Expression scores left at their defaults and tagged Neutral. They are used when the fallback
// path's own classification fails.
ml::ExpressionScores neutral_expression() {
  ml::ExpressionScores neutral;
  neutral.dominant = ml::ExpressionClass::Neutral;
  return neutral;
}

// Stage timing around one step; reads the clock only when a timing sink is set.
class StageTimer {
 public:
  // The sink is held by reference, so the one passed in must outlive the timer.
  StageTimer(const StageTimingFn& sink, std::string_view detail) : sink_(sink), detail_(detail) {}

  template <typename Step>
  decltype(auto) time(std::string_view label, Step&& step) {
    // Without a sink the step runs untimed and the clock is never read.
    if (!sink_) return std::forward<Step>(step)();
    struct Record {
      const StageTimer& timer;
      std::string_view label;
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      // The record is destroyed after the step has produced its value or thrown, so the time sent
      // covers the whole step. decltype(auto) passes the step's result type through unchanged.
      ~Record() { timer.sink_(timer.detail_, label, std::chrono::steady_clock::now() - start); }
    } record{*this, label};
    return std::forward<Step>(step)();
  }

 private:
  const StageTimingFn& sink_;
  std::string_view detail_;
};

// Records the whole call's time when it returns by any path.
class TotalTimer {
 public:
  TotalTimer(const StageTimingFn& sink, std::string_view detail) : sink_(sink), detail_(detail) {
    if (sink_) start_ = std::chrono::steady_clock::now();
  }
  // Declared first in run_face_stack, so it is destroyed last. Its time then includes every stage
  // and every early return.
  ~TotalTimer() {
    if (sink_)
      sink_(detail_, "cull.run_face_stack_total", std::chrono::steady_clock::now() - start_);
  }
  TotalTimer(const TotalTimer&) = delete;
  TotalTimer& operator=(const TotalTimer&) = delete;

 private:
  const StageTimingFn& sink_;
  std::string_view detail_;
  std::chrono::steady_clock::time_point start_;
};

struct FaceOutcome {
  float score = 0.0f;
  FaceSignals signals;
  ml::EyeOpenness eyes;
  // Set when the outcome came from keypoints; its signals and eyes then hold neutral values, not
  // measured ones.
  bool used_fallback = false;
};

FaceOutcome fallback_outcome(float score, const KeypointHeadAngles& angles) {
  FaceOutcome outcome;
  outcome.score = score;
  // Only yaw and roll come from the keypoints. Pitch is 0, and the remaining signals and both eyes
  // take fixed neutral values.
  outcome.signals = FaceSignals{0.5f, 0.5f, angles.yaw_deg, 0.0f, angles.roll_deg, 0.0f};
  outcome.eyes = ml::EyeOpenness{0.5f, 0.5f, false};
  outcome.used_fallback = true;
  return outcome;
}

}  // namespace

CropBox face_crop_box(const ml::FaceDetection& face, uint32_t preview_width,
                      uint32_t preview_height) {
  CropBox box;
  // The origin is floored at 0 and clamped to the last pixel, and width and height are cut to what
  // remains of the preview. Example: a 640-wide preview with face x 600 and width 100 gives x 600
  // and width 40. An empty preview gives a zero-size box.
  box.x = preview_width == 0
              ? 0
              : std::min(ml::saturating_u32(std::fmax(face.x, 0.0f)), preview_width - 1);
  box.y = preview_height == 0
              ? 0
              : std::min(ml::saturating_u32(std::fmax(face.y, 0.0f)), preview_height - 1);
  box.width = std::min(ml::saturating_u32(face.width), preview_width - box.x);
  box.height = std::min(ml::saturating_u32(face.height), preview_height - box.y);
  return box;
}

KeypointHeadAngles keypoint_head_angles(const ml::FaceDetection& face) {
  // Keypoint values 0 and 1 are the first point, 2 and 3 the second, and 4 is the x of the third.
  const float k0x = face.keypoints[0], k0y = face.keypoints[1];
  const float k1x = face.keypoints[2], k1y = face.keypoints[3];
  const float k2x = face.keypoints[4];
  const float half = std::fmax(std::fabs(k0x - k1x) * 0.5f, EPSILON);
  const float middle =
      static_cast<float>((static_cast<double>(k0x) + static_cast<double>(k1x)) / 2.0);
  KeypointHeadAngles angles;
  // Example: k0x 100, k1x 140 and k2x 130 give middle 120 and half 20, so atan(0.5) is 26.57
  // degrees and the yaw is 39.8 degrees.
  angles.yaw_deg = 1.5f * (std::atan((k2x - middle) / half) * DEGREES_PER_RADIAN);
  // Level points with k0 left of k1 give atan2(0, -40), which is 180 degrees and folds to 0.
  angles.roll_deg = fold_head_roll_deg(std::atan2(k0y - k1y, k0x - k1x) * DEGREES_PER_RADIAN);
  angles.pitch_deg = 0.0f;
  return angles;
}

float full_face_score(const FaceScoreWeights& weights, const ml::EyeOpenness& eyes,
                      float eye_sharpness, const FaceSignals& signals,
                      const ml::ExpressionScores& expression) {
  // The public wrappers narrow the weights on every call, while run_face_stack narrows them once
  // for all faces.
  return full_score(narrow(weights), eyes, eye_sharpness, signals, expression);
}

float fallback_face_score_with_crop(const FaceScoreWeights& weights,
                                    const KeypointHeadAngles& angles,
                                    const ml::ExpressionScores& expression) {
  const Weights w = narrow(weights);
  return fallback_with_crop(w, base_with_crop(w), angles, expression);
}

float fallback_face_score_without_crop(const FaceScoreWeights& weights,
                                       const KeypointHeadAngles& angles) {
  const Weights w = narrow(weights);
  return fallback_without_crop(w, base_without_crop(w), angles);
}

std::expected<FaceStackResult, ImagingError> run_face_stack(std::string_view photo_id,
                                                            const ml::DecodedImage* preview,
                                                            const ModelSet& models,
                                                            const FaceScoreWeights& weights,
                                                            const StageTimingFn& timing) {
  TotalTimer total(timing, photo_id);
  StageTimer stages(timing, photo_id);
  FaceStackResult result;
  // No preview means no faces: the result is returned as constructed, and no model runs.
  if (preview == nullptr) return result;

  auto faces = stages.time("cull.centerface", [&] {
    return models.centerface->with_session([&](ml::CenterFace& detector) {
      return ml::detect_faces(detector, *preview, MIN_FACE_SIZE);
    });
  });
  // A detector failure fails the whole photo. Finding no face is not an error.
  if (!faces) return std::unexpected(faces.error());
  if (faces->empty()) return result;

  const Weights w = narrow(weights);
  const float with_crop_base = base_with_crop(w);
  const float without_crop_base = base_without_crop(w);
  std::vector<float> face_scores;
  face_scores.reserve(faces->size());

  for (const ml::FaceDetection& face : *faces) {
    const CropBox box = face_crop_box(face, preview->width(), preview->height());
    std::optional<FaceOutcome> outcome;
    // A zero-size box goes straight to the fallback without any model call.
    if (box.width == 0 || box.height == 0) {
      const KeypointHeadAngles angles = keypoint_head_angles(face);
      outcome = fallback_outcome(fallback_without_crop(w, without_crop_base, angles), angles);
    } else {
      {
        const ml::DecodedImage crop = stages.time(
            "cull.crop", [&] { return preview->crop(box.x, box.y, box.width, box.height); });
        auto landmarks = stages.time("cull.landmarker", [&] {
          return models.face_landmarker->with_session([&](ml::FaceLandmarker& landmarker) {
            return ml::extract_face_landmarks(landmarker, crop);
          });
        });
        // A landmarker failure is only logged. outcome stays empty, and the face is scored by the
        // fallback below.
        if (!landmarks) {
          log::warn(
              LOG_TARGET,
              fmt::format("face landmarker extract failed for photo={} face bbox=({},{},{},{}): "
                          "{} — skipping this face",
                          photo_id, box.x, box.y, box.width, box.height,
                          landmarks.error().message()));
        } else {
          auto eyes = stages.time("cull.eye_state", [&] {
            return models.eye_state->with_session([&](ml::EyeStateClassifier& classifier) {
              return ml::classify_eye_state(classifier, crop, *landmarks);
            });
          });
          // An eye-state failure aborts the whole photo with that error, unlike a landmarker or
          // expression failure.
          if (!eyes) return std::unexpected(eyes.error());
          const FaceSignals signals =
              stages.time("cull.signals", [&] { return compute_face_signals(*landmarks); });
          const float sharpness = stages.time(
              "cull.sharpness", [&] { return ml::measure_eye_sharpness(crop, *landmarks); });
          auto expression = stages.time("cull.expression", [&] {
            return models.expression->with_session([&](ml::ExpressionClassifier& classifier) {
              return ml::classify_expression(classifier, crop);
            });
          });
          // An expression failure is logged and leaves outcome empty. The fallback then runs the
          // classifier again on a fresh crop.
          if (!expression) {
            log::warn(
                LOG_TARGET,
                fmt::format("expression classifier failed for photo={} face bbox=({},{},{},{}): "
                            "{} — skipping this face",
                            photo_id, box.x, box.y, box.width, box.height,
                            expression.error().message()));
          } else {
            const float score = stages.time("cull.score_face", [&] {
              return full_score(w, *eyes, sharpness, signals, *expression);
            });
            outcome = FaceOutcome{score, signals, *eyes, false};
          }
        }
      }
      if (!outcome) {
        const ml::DecodedImage crop = stages.time("cull.crop_fallback", [&] {
          return preview->crop(box.x, box.y, box.width, box.height);
        });
        const KeypointHeadAngles angles = keypoint_head_angles(face);
        auto expression = stages.time("cull.expression_fallback", [&] {
          return models.expression->with_session([&](ml::ExpressionClassifier& classifier) {
            return ml::classify_expression(classifier, crop);
          });
        });
        ml::ExpressionScores scores;
        // If the fallback's classification also fails, neutral expression scores are used and the
        // face is still scored.
        if (expression) {
          scores = *expression;
        } else {
          log::warn(
              LOG_TARGET,
              fmt::format("expression classifier failed in keypoint-fallback path for photo={}: "
                          "{} — using neutral expression signals",
                          photo_id, expression.error().message()));
          scores = neutral_expression();
        }
        const float score = stages.time("cull.score_face_fallback", [&] {
          return fallback_with_crop(w, with_crop_base, angles, scores);
        });
        outcome = fallback_outcome(score, angles);
      }
    }

    face_scores.push_back(outcome->score);
    // One fallback face is enough to mark the signals unusable, even when a full-path face has the
    // best score.
    if (outcome->used_fallback) result.signals_usable = false;
    // The comparison is strict, so on a tie the earlier face keeps its signals and eyes, and a NaN
    // score never replaces them.
    if (outcome->score > result.score) {
      result.score = outcome->score;
      result.best_signals = outcome->signals;
      result.best_eyes = outcome->eyes;
    }
  }

  // The returned score is the maximum over all face scores, starting from minus infinity. NaN
  // scores never win the comparison, so if every face scored NaN the result is minus infinity.
  float best = -INFINITY;
  for (float score : face_scores) {
    if (score > best) best = score;
  }
  result.score = best;
  return result;
}

}  // namespace lumivar::imaging::culling
