/*
 * Tests the face culling stack. run_face_stack is compared with the same chain of calls made by
 * hand: detector, crop, landmarker, eye-state, expression and scoring. It is also checked on the
 * fallback paths taken when one model file gives bad output. Each test loads a ModelSet from model
 * files under LUMIVAR_BINARY_DIR/test-models at HardwareTier::Bottom and draws a black preview
 * with a white block that the detector reports as one face. Scores are compared exactly. Further
 * tests cover the timing callback, parallel runs over a two-session pool, crop clipping, and the
 * keypoint-based and full scoring formulas.
 */
#include "imaging/culling/face_stack.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "imaging/culling/models.h"

namespace lumivar::imaging::culling {
namespace {

// Resolves a model file under the build directory given by LUMIVAR_BINARY_DIR, so the tests read
// the model files placed there.
std::filesystem::path test_model(const char* name) {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models" / name;
}

// The four models every test starts from, with the fifth member left empty. Single tests replace
// one path with a model whose output breaks its contract.
ModelPaths stand_in_paths() {
  return ModelPaths{test_model("centerface.onnx"), test_model("face_landmark_with_attention.onnx"),
                    test_model("open_closed_eye.onnx"), test_model("expression.onnx"),
                    std::nullopt};
}

ModelSet load(const ModelPaths& paths) {
  ml::RuntimeResources resources;
  // One session per model, which the hand-built chain below reaches as index 0 of with_session_at.
  resources.session_pool_size = 1;
  auto set = load_model_set(paths, resources, ml::HardwareTier::Bottom);
  EXPECT_TRUE(set.has_value()) << set.error().message();
  return std::move(*set);
}

// A 640 x 480 black preview with a white 4 x 4 block at (320, 240): one face for the stand-in
// detector.
ml::DecodedImage preview_with_one_face() {
  // Row-major RGB buffer at 3 bytes per pixel, so pixel (x, y) starts at (y * 640 + x) * 3. For
  // (320, 240) that is 460,800. The index is widened to size_t before multiplying.
  std::vector<uint8_t> bytes(640 * 480 * 3, 0);
  for (uint32_t y = 240; y < 244; ++y) {
    for (uint32_t x = 320; x < 324; ++x) {
      for (int c = 0; c < 3; ++c) bytes[(size_t{y} * 640 + x) * 3 + c] = 255;
    }
  }
  return ml::DecodedImage::from_samples8(640, 480, 3, std::move(bytes));
}

// Sets all nine weights to one value, so every term of a score counts equally.
FaceScoreWeights all_weights(double value) {
  return FaceScoreWeights{value, value, value, value, value, value, value, value, value};
}

// Runs the detector on session 0 and expects exactly one face, which the callers reuse for crop
// boxes and keypoint angles.
ml::FaceDetection the_face(ModelSet& models, const ml::DecodedImage& preview) {
  auto faces = models.centerface->with_session_at(
      0, [&](ml::CenterFace& detector) { return ml::detect_faces(detector, preview, 30); });
  EXPECT_TRUE(faces.has_value() && faces->size() == 1);
  return faces->front();
}

TEST(RunFaceStack, ScoresTheFaceThroughEveryModel) {
  ModelSet models = load(stand_in_paths());
  const ml::DecodedImage preview = preview_with_one_face();
  // Nine distinct weights, so a term paired with the wrong weight would change the score and fail
  // the exact comparison below.
  const FaceScoreWeights weights{0.3, 1.0, 0.8, 0.6, 0.5, 0.4, 0.7, 0.9, 0.2};

  // The same chain by hand.
  const ml::FaceDetection face = the_face(models, preview);
  // The crop box is clipped to the 640 x 480 preview before cropping, as run_face_stack must do to
  // produce the same crop.
  const CropBox box = face_crop_box(face, 640, 480);
  const ml::DecodedImage crop = preview.crop(box.x, box.y, box.width, box.height);
  auto landmarks = models.face_landmarker->with_session_at(
      0, [&](ml::FaceLandmarker& l) { return ml::extract_face_landmarks(l, crop); });
  ASSERT_TRUE(landmarks.has_value());
  auto eyes = models.eye_state->with_session_at(
      0, [&](ml::EyeStateClassifier& c) { return ml::classify_eye_state(c, crop, *landmarks); });
  ASSERT_TRUE(eyes.has_value());
  EXPECT_TRUE(eyes->used_cnn);  // the stand-in's left eye is ambiguous
  auto expression = models.expression->with_session_at(
      0, [&](ml::ExpressionClassifier& c) { return ml::classify_expression(c, crop); });
  ASSERT_TRUE(expression.has_value());
  // Signals come from the landmarks alone and feed both the expected score and the best_signals
  // comparison below.
  const FaceSignals signals = compute_face_signals(*landmarks);
  const float expected = full_face_score(
      weights, *eyes, ml::measure_eye_sharpness(crop, *landmarks), signals, *expression);

  const auto result = run_face_stack("photo-1", &preview, models, weights);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(std::isfinite(result->score));
  // Exact float equality holds only if run_face_stack calls the same functions with the same
  // inputs in the same order.
  EXPECT_EQ(result->score, expected);
  EXPECT_TRUE(result->signals_usable);
  ASSERT_TRUE(result->best_signals.has_value());
  // FaceSignals are compared through their JSON form rather than field by field.
  EXPECT_EQ(face_signals_to_json(*result->best_signals), face_signals_to_json(signals));
  ASSERT_TRUE(result->best_eyes.has_value());
  EXPECT_EQ(result->best_eyes->left_open, eyes->left_open);
  EXPECT_TRUE(result->best_eyes->used_cnn);
}

// A null preview and an all-black 64 x 64 preview must give the same no-face result. That result
// has a score of -inf, no best signals or eyes, and signals_usable still true.
TEST(RunFaceStack, WithoutPreviewOrFaceGivesTheNoFaceResult) {
  ModelSet models = load(stand_in_paths());
  const ml::DecodedImage black =
      ml::DecodedImage::from_samples8(64, 64, 3, std::vector<uint8_t>(64 * 64 * 3, 0));
  // The cast gives the initializer list one element type, const DecodedImage*, for both entries.
  for (const ml::DecodedImage* preview : {static_cast<const ml::DecodedImage*>(nullptr), &black}) {
    const auto result = run_face_stack("photo-1", preview, models, all_weights(1.0));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->score, -INFINITY);
    EXPECT_FALSE(result->best_signals.has_value());
    EXPECT_FALSE(result->best_eyes.has_value());
    EXPECT_TRUE(result->signals_usable);
  }
}

TEST(RunFaceStack, LandmarkFailureTakesTheKeypointFallback) {
  ModelPaths paths = stand_in_paths();
  // A landmarker whose output lacks the lip points makes landmark extraction fail, so
  // run_face_stack must score from the detection keypoints instead.
  paths.face_landmarker = test_model("landmarker_missing_lips.onnx");
  ModelSet models = load(paths);
  const ml::DecodedImage preview = preview_with_one_face();
  const FaceScoreWeights weights = all_weights(1.0);
  const ml::FaceDetection face = the_face(models, preview);
  const KeypointHeadAngles angles = keypoint_head_angles(face);
  // Equal logits with valence 0.25 and arousal 0.4, the scores expression.onnx returns on a
  // uniform crop in the expression tests.
  const auto expression = ml::expression_scores_from_output({0, 0, 0, 0, 0, 0, 0, 0, 0.25f, 0.4f});

  const auto result = run_face_stack("photo-2", &preview, models, weights);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The fallback marks the signals unusable but still fills best_signals and best_eyes with
  // neutral values, checked one by one below.
  EXPECT_FALSE(result->signals_usable);
  EXPECT_EQ(result->score, fallback_face_score_with_crop(weights, angles, *expression));
  ASSERT_TRUE(result->best_signals.has_value());
  EXPECT_EQ(result->best_signals->smile_score, 0.5f);
  EXPECT_EQ(result->best_signals->gaze_at_camera, 0.5f);
  EXPECT_EQ(result->best_signals->head_yaw_deg, angles.yaw_deg);
  EXPECT_EQ(result->best_signals->head_roll_deg, angles.roll_deg);
  // Keypoints give only yaw and roll, so pitch and mouth openness stay at 0 while smile, gaze and
  // both eyes stay at 0.5.
  EXPECT_EQ(result->best_signals->head_pitch_deg, 0.0f);
  EXPECT_EQ(result->best_signals->mouth_openness, 0.0f);
  EXPECT_EQ(result->best_eyes->left_open, 0.5f);
  EXPECT_EQ(result->best_eyes->right_open, 0.5f);
  EXPECT_FALSE(result->best_eyes->used_cnn);
}

TEST(RunFaceStack, ExpressionFailureFallsBackWithNeutralExpression) {
  ModelPaths paths = stand_in_paths();
  // An expression model with nine outputs fails classify_expression, and the keypoint fallback
  // then uses a default ExpressionScores whose dominant class is Neutral.
  paths.expression = test_model("expression_nine_values.onnx");
  ModelSet models = load(paths);
  const ml::DecodedImage preview = preview_with_one_face();
  const FaceScoreWeights weights = all_weights(1.0);
  const KeypointHeadAngles angles = keypoint_head_angles(the_face(models, preview));
  ml::ExpressionScores neutral;
  neutral.dominant = ml::ExpressionClass::Neutral;

  const auto result = run_face_stack("photo-3", &preview, models, weights);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->signals_usable);
  EXPECT_EQ(result->score, fallback_face_score_with_crop(weights, angles, neutral));
}

// Unlike landmark or expression failures, an eye-state error is not recovered: the whole photo
// fails with the classifier's message.
TEST(RunFaceStack, EyeStateFailureFailsThePhoto) {
  ModelPaths paths = stand_in_paths();
  paths.eye_state = test_model("eye_state_one_value.onnx");
  ModelSet models = load(paths);
  const ml::DecodedImage preview = preview_with_one_face();
  const auto result = run_face_stack("photo-4", &preview, models, all_weights(1.0));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "ONNX runtime error: eye-state CNN output expected ≥ 2 elements, got 1");
}

TEST(RunFaceStack, NaNScoreNeverBecomesBest) {
  ModelSet models = load(stand_in_paths());
  const ml::DecodedImage preview = preview_with_one_face();
  FaceScoreWeights weights = all_weights(1.0);
  // One NaN weight turns the face score into NaN. The result must still report -inf and no best
  // signals, so a NaN never wins the comparison for best face.
  weights.smile_genuine = NAN;
  const auto result = run_face_stack("photo-5", &preview, models, weights);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->score, -INFINITY);
  EXPECT_FALSE(result->best_signals.has_value());
  EXPECT_TRUE(result->signals_usable);
}

TEST(RunFaceStack, TimesEachStageWhenTimingIsOn) {
  ModelSet models = load(stand_in_paths());
  const ml::DecodedImage preview = preview_with_one_face();
  std::vector<std::string> labels;
  // Records each stage label and checks that the detail argument carries the photo id passed to
  // run_face_stack.
  const StageTimingFn timing = [&](std::string_view detail, std::string_view label,
                                   std::chrono::nanoseconds) {
    EXPECT_EQ(detail, "photo-6");
    labels.emplace_back(label);
  };
  ASSERT_TRUE(run_face_stack("photo-6", &preview, models, all_weights(1.0), timing).has_value());
  // Stage labels in call order, one per stage, with the total for the whole call reported last.
  EXPECT_EQ(labels, (std::vector<std::string>{"cull.centerface", "cull.crop", "cull.landmarker",
                                              "cull.eye_state", "cull.signals", "cull.sharpness",
                                              "cull.expression", "cull.score_face",
                                              "cull.run_face_stack_total"}));
}

TEST(RunFaceStack, ScoresPhotosInParallelAsInSequence) {
  ml::RuntimeResources resources;
  // Two sessions per model, so parallel tasks share a pool and may run on either session.
  resources.session_pool_size = 2;
  auto models = load_model_set(stand_in_paths(), resources, ml::HardwareTier::Bottom);
  ASSERT_TRUE(models.has_value());
  // Previews with the face block at different places.
  std::vector<ml::DecodedImage> previews;
  for (uint32_t i = 0; i < 12; ++i) {
    std::vector<uint8_t> bytes(320 * 256 * 3, 0);
    // Each preview moves the 4 x 4 block. For i = 11 it sits at (216, 148), still inside the 320 x
    // 256 preview.
    const uint32_t x0 = 40 + 16 * i, y0 = 60 + 8 * i;
    for (uint32_t y = y0; y < y0 + 4; ++y) {
      for (uint32_t x = x0; x < x0 + 4; ++x) {
        for (int c = 0; c < 3; ++c) bytes[(size_t{y} * 320 + x) * 3 + c] = 255;
      }
    }
    previews.push_back(ml::DecodedImage::from_samples8(320, 256, 3, std::move(bytes)));
  }
  const FaceScoreWeights weights{0.3, 1.0, 0.8, 0.6, 0.5, 0.4, 0.7, 0.9, 0.2};
  // The sequential scores are the reference, and each must be finite so a missing face cannot hide
  // a mismatch.
  std::vector<float> sequential;
  for (const auto& preview : previews) {
    auto result = run_face_stack("p", &preview, *models, weights);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(std::isfinite(result->score));
    sequential.push_back(result->score);
  }
  // Preallocated so each task writes only its own index and no locking is needed.
  std::vector<float> parallel(previews.size(), 0.0f);
  tbb::parallel_for(size_t{0}, previews.size(), [&](size_t i) {
    auto result = run_face_stack("p", &previews[i], *models, weights);
    // A failed photo is stored as NaN, which never compares equal, so the vector comparison fails.
    parallel[i] = result ? result->score : NAN;
  });
  EXPECT_EQ(parallel, sequential);
}

ml::FaceDetection detection(float x, float y, float w, float h) {
  ml::FaceDetection d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  return d;
}

TEST(FaceCropBox, ClipsTheBoxToThePreview) {
  struct Case {
    ml::FaceDetection face;
    uint32_t x, y, width, height;
  };
  // Fractional parts are dropped (10.7 gives 10, 50.9 gives 50). A box starting at x = -10 moves
  // to 0 and keeps its width of 50. A box from x = 90 is cut to width 10. A box starting at 150
  // becomes x 99 with width 1. Under a pixel of width gives 0, and a NaN x becomes 0.
  const Case cases[] = {
      {detection(10.7f, 20.2f, 50.9f, 60.1f), 10, 20, 50, 60},
      {detection(-10, 5, 50, 40), 0, 5, 50, 40},     // starts left of the preview
      {detection(90, 5, 50, 40), 90, 5, 10, 40},     // clipped at the right edge
      {detection(150, 5, 3, 40), 99, 5, 1, 40},      // starts beyond the right edge
      {detection(10, 10, 0.7f, 40), 10, 10, 0, 40},  // under one pixel wide: empty
      {detection(NAN, 10, 20, 20), 0, 10, 20, 20},
  };
  for (const Case& c : cases) {
    // Every case is clipped to a 100 x 80 preview.
    const CropBox box = face_crop_box(c.face, 100, 80);
    EXPECT_EQ(box.x, c.x);
    EXPECT_EQ(box.y, c.y);
    EXPECT_EQ(box.width, c.width);
    EXPECT_EQ(box.height, c.height);
  }
}

TEST(FallbackScores, UseNeutralSignalsAndThePosePenalty) {
  // Only the four weights set below are nonzero for the first pair of checks.
  FaceScoreWeights weights;
  weights.sharpness_eye_region = 1;
  weights.eyes_open = 1;
  weights.smile_genuine = 1;
  weights.gaze_at_camera = 1;
  ml::FaceDetection level;
  // Keypoints are x, y pairs: eyes at (10, 20) and (30, 20), nose at (20, 30), the last two pairs
  // zero.
  level.keypoints = {10, 20, 30, 20, 20, 30, 0, 0, 0, 0};  // eyes level, nose centred
  const KeypointHeadAngles angles = keypoint_head_angles(level);
  EXPECT_EQ(angles.yaw_deg, 0.0f);
  EXPECT_EQ(angles.roll_deg, 0.0f);  // atan2(0, -20) = 180, folded
  ml::ExpressionScores expression;
  expression.pleasant = 0.9f;
  EXPECT_FLOAT_EQ(fallback_face_score_with_crop(weights, {0, 0, 0}, expression), 2.082783f);
  // Without a crop, the sharpness and expression inputs are not passed at all, and the score is
  // 1.5.
  EXPECT_EQ(fallback_face_score_without_crop(weights, {0, 0, 0}), 1.5f);

  // Keypoints 0 and 1 at one x: the yaw nears 135 degrees, the roll is 90 and the pose penalty -1.
  ml::FaceDetection turned;
  // Eyes at (10, 10) and (10, 30) form a vertical eye line, and the nose at (40, 20) lies far to
  // one side.
  turned.keypoints = {10, 10, 10, 30, 40, 20, 0, 0, 0, 0};
  const KeypointHeadAngles extreme = keypoint_head_angles(turned);
  EXPECT_NEAR(extreme.yaw_deg, 135.0f, 0.01f);
  EXPECT_FLOAT_EQ(extreme.roll_deg, -90.0f);
  // Weights are reset so that only the pose penalty contributes to the score.
  weights = FaceScoreWeights{};
  weights.head_pose_extreme_penalty = 2;
  // With only the penalty weight at 2, the score of -2 shows the penalty term is -1 at this pose.
  EXPECT_EQ(fallback_face_score_without_crop(weights, extreme), -2.0f);
}

TEST(FallbackScores, RollOfTheEyeKeypointsIsTheTiltWhicheverEyeComesFirst) {
  // Detectors list the image-left eye first; a mirrored order swaps the first two keypoints.
  // The eye line is tilted by `tilt` degrees, the nose keypoint midway below it.
  for (const float tilt : {0.0f, 5.0f, -20.0f, 60.0f}) {
    // Converts degrees to radians, at 57.29578 degrees per radian.
    const float radians = tilt / 57.29578f;
    const float dx = 30.0f * std::cos(radians);
    const float dy = 30.0f * std::sin(radians);
    ml::FaceDetection face;
    // The eyes sit 30 on each side of (100, 100) along the tilted line, and the nose is at (100,
    // 130). Only the magnitude of the roll is compared, because the swap below may flip its sign.
    face.keypoints = {100 - dx, 100 + dy, 100 + dx, 100 - dy, 100, 130, 0, 0, 0, 0};
    EXPECT_NEAR(std::fabs(keypoint_head_angles(face).roll_deg), std::fabs(tilt), 1e-3f) << tilt;
    // Swapping the x and then the y values of the first two keypoints lists the eyes in mirrored
    // order.
    std::swap(face.keypoints[0], face.keypoints[2]);
    std::swap(face.keypoints[1], face.keypoints[3]);
    EXPECT_NEAR(std::fabs(keypoint_head_angles(face).roll_deg), std::fabs(tilt), 1e-3f) << tilt;
  }
  // An upright face pays no pose penalty.
  FaceScoreWeights weights;
  weights.head_pose_extreme_penalty = 2;
  ml::FaceDetection upright;
  // Level eyes 60 apart with the nose centred below give yaw and roll of 0, so the penalty term
  // and the score are 0.
  upright.keypoints = {70, 100, 130, 100, 100, 130, 0, 0, 0, 0};
  EXPECT_EQ(fallback_face_score_without_crop(weights, keypoint_head_angles(upright)), 0.0f);
}

TEST(FullFaceScore, CombinesTheWeightedTerms) {
  FaceScoreWeights weights = all_weights(1.0);
  // The mouth term of 0.25 and the pose term of 0.5 in the sum below come from these signals.
  const FaceSignals signals{0.75f, 0.5f, 45.0f, 0.0f, 0.0f, 0.25f};
  ml::ExpressionScores expression;
  expression.pleasant = 0.5f;
  expression.negative = 0.25f;
  expression.arousal = 0.85f;
  // Eye values of 1.0 and 0.5, with used_cnn false.
  const ml::EyeOpenness eyes{1.0f, 0.5f, false};
  // tanh(0) + 0.75 (eyes) + 0.75 (smile) + 0.5 (gaze) - 0.5 (pose) - 0.25 (mouth)
  // + 0.5 * 0.75 (pleasant) - 0.25 (negative) - 0.25 (arousal)
  EXPECT_FLOAT_EQ(full_face_score(weights, eyes, 0.0f, signals, expression), 1.125f);
  // Non-finite eye values count as 0.5.
  const ml::EyeOpenness unknown{NAN, 1.0f, true};
  // Replacing the left value with NaN and setting used_cnn lowers the score by 0.25, to 0.875.
  EXPECT_FLOAT_EQ(full_face_score(weights, unknown, 0.0f, signals, expression), 0.875f);
}

}  // namespace
}  // namespace lumivar::imaging::culling
