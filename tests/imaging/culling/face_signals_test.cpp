#include "imaging/culling/face_signals.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lumivar::imaging::culling {
namespace {

// A level face: eye corners at y = 100 (left eye 80..120, right eye 180..220, eye distance 100),
// nose tip midway, forehead, nose and chin equally spaced, lips closed, mouth corners level.
ml::FaceLandmarks level_face() {
  ml::FaceLandmarks f;
  auto set = [&](size_t i, float x, float y) { f.points[i] = {x, y, 0.0f}; };
  set(33, 80, 100);
  set(133, 120, 100);
  set(362, 180, 100);
  set(263, 220, 100);
  set(468, 100, 100);  // left iris at the left eye centre
  set(473, 200, 100);  // right iris at the right eye centre
  set(1, 150, 150);
  set(10, 150, 100);
  set(152, 150, 200);
  set(61, 120, 220);
  set(291, 180, 220);
  set(13, 150, 220);
  set(14, 150, 220);
  return f;
}

TEST(ComputeFaceSignals, GivesNeutralValuesForALevelFace) {
  const FaceSignals s = compute_face_signals(level_face());
  EXPECT_EQ(s.smile_score, 0.5f);
  EXPECT_EQ(s.gaze_at_camera, 1.0f);
  EXPECT_EQ(s.head_yaw_deg, 0.0f);
  EXPECT_EQ(s.head_pitch_deg, 0.0f);
  // Point 263 right of point 33 on one height, as the landmark model lays out an upright face:
  // atan2(0, -140) = 180 degrees, folded to 0.
  EXPECT_EQ(s.head_roll_deg, 0.0f);
  EXPECT_EQ(s.mouth_openness, 0.0f);
}

TEST(ComputeFaceSignals, FollowsEachLandmarkMovement) {
  {
    ml::FaceLandmarks f = level_face();
    f.points[61].y -= 10.0f;  // corners a tenth of the eye distance above the lip middle
    f.points[291].y -= 10.0f;
    EXPECT_FLOAT_EQ(compute_face_signals(f).smile_score, 0.5f + 0.5f * std::tanh(0.6f));
  }
  {
    ml::FaceLandmarks f = level_face();
    f.points[468].x += 20.0f;  // ratio 1 on the left eye (half width 20), right centred
    EXPECT_EQ(compute_face_signals(f).gaze_at_camera, 0.5f);
    f.points[468].x += 5.0f;  // farther out: that eye contributes 0
    EXPECT_EQ(compute_face_signals(f).gaze_at_camera, 0.5f);
    f.points[473].x += 10.0f;  // ratio 0.5 on the right eye
    EXPECT_EQ(compute_face_signals(f).gaze_at_camera, 0.25f);
  }
  {
    ml::FaceLandmarks f = level_face();
    f.points[1].x += 50.0f;  // half the eye distance sideways
    EXPECT_FLOAT_EQ(compute_face_signals(f).head_yaw_deg, 45.0f);
  }
  {
    ml::FaceLandmarks f = level_face();
    f.points[33] = {100, 50, 0};
    f.points[263] = {60, 50, 0};
    EXPECT_EQ(compute_face_signals(f).head_roll_deg, 0.0f);
    std::swap(f.points[33], f.points[263]);
    EXPECT_EQ(compute_face_signals(f).head_roll_deg, 0.0f);  // 180, folded
  }
  {
    ml::FaceLandmarks f = level_face();
    f.points[14].y = 340.0f;  // a lip gap of twice the mouth width
    EXPECT_EQ(compute_face_signals(f).mouth_openness, 1.0f);
    f.points[14].y = 235.0f;
    EXPECT_EQ(compute_face_signals(f).mouth_openness, 0.25f);
  }
  {
    ml::FaceLandmarks f = level_face();
    f.points[152].y = 250.0f;  // a = 100, b = 50: atan(-2/3)
    EXPECT_FLOAT_EQ(compute_face_signals(f).head_pitch_deg,
                    std::atan((50.0f / 150.0f) * -2.0f) * 57.29578f);
  }
}

TEST(ComputeFaceSignals, RollReadsTheTiltOfTheEyeLineWhicheverEyeComesFirst) {
  // The outer eye corners of a face whose eye line is tilted by `tilt` degrees (the image-right
  // corner higher for a positive tilt), around (150, 100), 140 pixels apart. The landmark model
  // puts point 33 on the image's left and 263 on its right for an unmirrored face; a mirrored
  // layout swaps them.
  for (const float tilt : {0.0f, 3.0f, -12.0f, 30.0f, -45.0f, 80.0f}) {
    const float radians = tilt / 57.29578f;
    const ml::LandmarkPoint image_left{150.0f - 70.0f * std::cos(radians),
                                       100.0f + 70.0f * std::sin(radians), 0.0f};
    const ml::LandmarkPoint image_right{150.0f + 70.0f * std::cos(radians),
                                        100.0f - 70.0f * std::sin(radians), 0.0f};
    ml::FaceLandmarks f = level_face();
    f.points[33] = image_left;
    f.points[263] = image_right;
    EXPECT_NEAR(compute_face_signals(f).head_roll_deg, tilt, 1e-3f) << tilt;
    std::swap(f.points[33], f.points[263]);
    EXPECT_NEAR(compute_face_signals(f).head_roll_deg, tilt, 1e-3f) << tilt << " mirrored";
  }
}

TEST(FoldHeadRoll, KeepsMinus90To90AndFoldsTheRest) {
  const std::pair<float, float> cases[] = {
      {0.0f, 0.0f},    {90.0f, 90.0f}, {-90.0f, -90.0f}, {45.5f, 45.5f},   {90.5f, -89.5f},
      {-90.5f, 89.5f}, {180.0f, 0.0f}, {-180.0f, 0.0f},  {135.0f, -45.0f}, {-170.0f, 10.0f},
  };
  for (const auto& [roll, folded] : cases) EXPECT_EQ(fold_head_roll_deg(roll), folded) << roll;
  EXPECT_TRUE(std::isnan(fold_head_roll_deg(NAN)));
}

TEST(ComputeFaceSignals, DegenerateLandmarksGiveNeutralValues) {
  const FaceSignals s = compute_face_signals(ml::FaceLandmarks{});
  EXPECT_EQ(s.smile_score, 0.5f);
  EXPECT_EQ(s.head_yaw_deg, 0.0f);
  EXPECT_EQ(s.head_pitch_deg, 0.0f);
  EXPECT_EQ(s.mouth_openness, 0.0f);
  EXPECT_EQ(s.head_roll_deg, 0.0f);  // atan2(0, -0) = 180, folded
  EXPECT_EQ(s.gaze_at_camera, 1.0f);
}

TEST(FaceSignalsJson, WritesTheCompactStoredForm) {
  EXPECT_EQ(face_signals_to_json({0.5f, 1.0f, -12.25f, 0.0f, 3.5f, 0.125f}),
            "{\"smile_score\":0.5,\"gaze_at_camera\":1.0,\"head_yaw_deg\":-12.25,"
            "\"head_pitch_deg\":0.0,\"head_roll_deg\":3.5,\"mouth_openness\":0.125}");
  EXPECT_EQ(face_signals_to_json({0.1f, 1e-7f, 123456.0f, 1e20f, -0.0f, 0.30000001f}),
            "{\"smile_score\":0.1,\"gaze_at_camera\":1e-7,\"head_yaw_deg\":123456.0,"
            "\"head_pitch_deg\":1e20,\"head_roll_deg\":-0.0,\"mouth_openness\":0.3}");
  EXPECT_EQ(
      face_signals_to_json({0.001234f, 1.5e-9f, 1234567.9f, 1.25e15f, 1e13f, 9.99e12f}),
      "{\"smile_score\":0.001234,\"gaze_at_camera\":1.5e-9,\"head_yaw_deg\":1234567.9,"
      "\"head_pitch_deg\":1.25e15,\"head_roll_deg\":1e13,\"mouth_openness\":9990000000000.0}");
}

TEST(FaceSignalsJson, WritesNonFiniteValuesAsNeutralNumbersThatReadBack) {
  const std::string text = face_signals_to_json({NAN, INFINITY, -INFINITY, NAN, NAN, INFINITY});
  EXPECT_EQ(text,
            "{\"smile_score\":0.5,\"gaze_at_camera\":0.5,\"head_yaw_deg\":0.0,"
            "\"head_pitch_deg\":0.0,\"head_roll_deg\":0.0,\"mouth_openness\":0.0}");
  EXPECT_TRUE(face_signals_from_json(text).has_value());
}

TEST(FaceSignalsJson, ReadsObjectsAndArrays) {
  const auto object = face_signals_from_json(
      "{\"mouth_openness\":0,\"smile_score\":1,\"gaze_at_camera\":0.5,\"head_yaw_deg\":0,"
      "\"head_pitch_deg\":0,\"head_roll_deg\":-7.5,\"extra\":\"x\"}");
  ASSERT_TRUE(object.has_value()) << object.error().message;
  EXPECT_EQ(object->smile_score, 1.0f);
  EXPECT_EQ(object->gaze_at_camera, 0.5f);
  EXPECT_EQ(object->head_roll_deg, -7.5f);

  const auto array = face_signals_from_json("[0.5,0.5,0,0,0,0.25]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->mouth_openness, 0.25f);

  const FaceSignals original{0.1f, 0.7f, -33.3f, 12.5f, 1e-8f, 0.99f};
  const auto round_trip = face_signals_from_json(face_signals_to_json(original));
  ASSERT_TRUE(round_trip.has_value());
  EXPECT_EQ(round_trip->head_yaw_deg, original.head_yaw_deg);
  EXPECT_EQ(round_trip->head_roll_deg, original.head_roll_deg);
}

TEST(FaceSignalsJson, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* needle;
  };
  const Case cases[] = {
      {"{\"mouth_openness\":0,\"smile_score\":1,\"gaze_at_camera\":0.5,\"head_yaw_deg\":0,"
       "\"head_roll_deg\":0}",
       "missing field `head_pitch_deg`"},
      {"{\"smile_score\":1,\"smile_score\":1,\"gaze_at_camera\":0.5,\"head_yaw_deg\":0,"
       "\"head_pitch_deg\":0,\"head_roll_deg\":0,\"mouth_openness\":0}",
       "duplicate field `smile_score`"},
      {"{\"mouth_openness\":0,\"smile_score\":1,\"gaze_at_camera\":0.5,\"head_yaw_deg\":0,"
       "\"head_pitch_deg\":0,\"head_roll_deg\":null}",
       "invalid type: null"},
      {"[0.5,0.5]", "expected struct FaceSignals with 6 elements"},
      {"[0,0,0,0,0,0,0]", "invalid length 7"},
      {"\"text\"", "expected struct FaceSignals"},
      {"null", "expected struct FaceSignals"},
  };
  for (const Case& c : cases) {
    const auto result = face_signals_from_json(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_NE(result.error().message.find(c.needle), std::string::npos)
        << c.text << " -> " << result.error().message;
  }
}

}  // namespace
}  // namespace lumivar::imaging::culling
