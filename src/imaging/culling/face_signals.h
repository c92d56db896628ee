// FaceSignals: six numbers that describe one face, derived from its landmarks: how much it smiles,
// whether the irises look at the camera, how the head is turned, tilted and rolled, and how open
// the mouth is. The signals of a photo's best face are stored with the photo as compact JSON with
// the field names as keys, in field order; stored data depends on that form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "imaging/culling/ml/face_landmarks.h"

namespace lumivar::imaging::culling {

// Intentionally copyable value.
struct FaceSignals {
  float smile_score = 0.5f;     // 0 to 1; 0.5 is a straight mouth
  float gaze_at_camera = 0.5f;  // 0 to 1; 1 is both irises centred
  float head_yaw_deg = 0.0f;    // -90 to 90
  float head_pitch_deg = 0.0f;  // -90 to 90
  float head_roll_deg = 0.0f;   // -90 to 90
  float mouth_openness = 0.0f;  // 0 to 1
};

// The signals of one face from its landmarks. Pure; never fails.
FaceSignals compute_face_signals(const ml::FaceLandmarks& landmarks);

// A head roll (degrees, -180 to 180) folded into -90 to 90: above 90 less 180, below -90 plus
// 180, otherwise (and not a number) unchanged. The eye line has no direction, so an angle and the
// one half a turn from it are the same tilt; folding makes an upright face read about 0 whichever
// eye the landmark or detector model lists first.
float fold_head_roll_deg(float roll_deg);

// The compact JSON object, such as {"smile_score":0.5,"gaze_at_camera":1.0,...}. Each value is
// the shortest decimal text that reads back as the same float. A value that is not finite (only
// degenerate landmarks give one) is written as the field's neutral value (smile 0.5, gaze 0.5,
// angles 0.0, mouth 0.0), so that the stored text always reads back.
std::string face_signals_to_json(const FaceSignals& signals);

// A reading failure; `message` names the fault ("missing field `head_pitch_deg`",
// "duplicate field `smile_score` at line 1 column 30", "invalid type: null, expected f32").
struct FaceSignalsJsonError {
  std::string message;
};

// Reads the object form (keys in any order, each of the six exactly once, other keys ignored) or
// an array of exactly six numbers in field order.
std::expected<FaceSignals, FaceSignalsJsonError> face_signals_from_json(std::string_view text);

}  // namespace lumivar::imaging::culling
