/*
 * Derives the six FaceSignals numbers from a face's landmark points and converts them to and from
 * the stored JSON text. compute_face_signals reads fixed landmark indices and forms midpoints of
 * point pairs. It makes each signal a ratio or an angle against the distance between two such
 * midpoints, so the values do not depend on the face's size in the crop. Degenerate distances give
 * neutral values instead of a division by zero. Writing and reading share one field table, and a
 * hand-written float formatter fixes the text form of every number.
 */
#include "imaging/culling/face_signals.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "json/strict_json.h"

namespace lumivar::imaging::culling {

namespace {

// The single-precision machine epsilon; distances below it count as zero.
constexpr float EPSILON = 1.1920929e-7f;
constexpr float DEGREES_PER_RADIAN = 57.29578f;

// FIELD_NAMES and fields() must list the same members in the same order. Writer and reader pair
// names with members by index, so reordering only one of them would swap stored values.
constexpr std::array<const char*, 6> FIELD_NAMES = {"smile_score",   "gaze_at_camera",
                                                    "head_yaw_deg",  "head_pitch_deg",
                                                    "head_roll_deg", "mouth_openness"};

float degrees(float radians) { return radians * DEGREES_PER_RADIAN; }

// (a + b) / 2 in double precision, narrowed.
float mean_of_two(float a, float b) {
  // Summing in double keeps two large floats from overflowing to infinity before the halving.
  return static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) / 2.0);
}

std::array<float*, 6> fields(FaceSignals& s) {
  return {&s.smile_score,    &s.gaze_at_camera, &s.head_yaw_deg,
          &s.head_pitch_deg, &s.head_roll_deg,  &s.mouth_openness};
}

// The shortest round-trip text of a float in the stored form: positional between 1e-5 and 1e13
// with ".0" for whole numbers, otherwise "1e-7" / "1.5e20" style.
std::string float_json_text(float value) {
  // Zero has no digits to shift, so it is written directly, and negative zero keeps its sign.
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // With no precision given, to_chars writes the shortest scientific text that reads back as the
  // same float, such as 1.5e+00 or 1e-07. The rest of the function only moves its decimal point.
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits(1, text[0]);
  // digits now holds the significant digits without the point: 1.5e+00 gives 15, and 1e+02 gives
  // 1.
  if (e > 1) digits += std::string(text.substr(2, e - 2));  // skip the point
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading plus sign, so it is dropped first.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  std::string out;
  // Examples: 100 gives digits 1, kk 3 and k 2, and so 100.0. 1.5 gives digits 15, kk 1 and k -1,
  // and the next branch writes 1.5. 0.00012 has kk -3 and becomes 0.00012. 1e-7 has kk -6 and
  // takes the exponent form 1e-7. 1.5e20 gives 1.5e20.
  if (k >= 0 && kk <= 13) {
    out = digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 13) {
    out = digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out = "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

}  // namespace

FaceSignals compute_face_signals(const ml::FaceLandmarks& landmarks) {
  const auto& p = landmarks.points;
  const float lx = mean_of_two(p[33].x, p[133].x);
  const float ly = mean_of_two(p[33].y, p[133].y);
  const float rx = mean_of_two(p[263].x, p[362].x);
  const float ry = mean_of_two(p[263].y, p[362].y);
  const float d = std::hypot(rx - lx, ry - ly);

  FaceSignals s;
  float raw = 0.0f;
  if (!(d < EPSILON)) {
    const float m = mean_of_two(p[13].y, p[14].y);
    const float lift = mean_of_two(m - p[61].y, m - p[291].y);
    // Example: a lift of 0.05 times d gives raw 0.3, tanh 0.291 and a smile score of 0.646. When
    // the midpoints coincide, raw stays 0 and the smile reads 0.5.
    raw = 6.0f * lift / d;
  }
  s.smile_score = std::fmaf(0.5f, std::tanh(raw), 0.5f);

  const float dl = std::hypot(p[468].x - lx, p[468].y - ly);
  const float dr = std::hypot(p[473].x - rx, p[473].y - ry);
  // The half spreads are floored at EPSILON, so coinciding points give a huge ratio instead of a
  // division by zero.
  const float hl = std::fmax(std::fabs(p[33].x - p[133].x) / 2.0f, EPSILON);
  const float hr = std::fmax(std::fabs(p[263].x - p[362].x) / 2.0f, EPSILON);
  const float ratio_l = std::fmax(dl / hl, 0.0f);
  const float ratio_r = std::fmax(dr / hr, 0.0f);
  // A ratio of 0 gives gaze 1, a ratio of 0.25 gives 0.75, and any ratio above 1 gives 0.
  const float gaze_l = ratio_l > 1.0f ? 0.0f : 1.0f - ratio_l;
  const float gaze_r = ratio_r > 1.0f ? 0.0f : 1.0f - ratio_r;
  s.gaze_at_camera = mean_of_two(gaze_l, gaze_r);

  // Example: p[1].x offset by d/2 from the centre of the two midpoints gives atan2 of equal parts,
  // 45 degrees.
  s.head_yaw_deg = d < EPSILON ? 0.0f : degrees(std::atan2(p[1].x - mean_of_two(lx, rx), d / 2.0f));

  const float a = p[152].y - p[1].y;
  const float b = p[1].y - p[10].y;
  // Example: a equal to 2b gives atan(-2/3), about -33.7 degrees. Equal a and b give 0, and a sum
  // near zero also gives 0.
  s.head_pitch_deg =
      std::fabs(a + b) < EPSILON ? 0.0f : degrees(std::atan(((a - b) / (a + b)) * -2.0f));

  // With p[263].x greater than p[33].x and equal y values, atan2 of 0 and a negative number gives
  // 180 or -180 degrees. The fold turns either into 0.
  s.head_roll_deg =
      fold_head_roll_deg(degrees(std::atan2(p[263].y - p[33].y, -(p[263].x - p[33].x))));

  const float w = std::hypot(p[61].x - p[291].x, p[61].y - p[291].y);
  // The vertical gap is divided by the mouth width and capped at 1.
  s.mouth_openness = w < EPSILON ? 0.0f : std::fmin(1.0f, std::fabs(p[13].y - p[14].y) / w);
  return s;
}

float fold_head_roll_deg(float roll_deg) {
  if (roll_deg > 90.0f) return roll_deg - 180.0f;
  if (roll_deg < -90.0f) return roll_deg + 180.0f;
  return roll_deg;
}

std::string face_signals_to_json(const FaceSignals& signals) {
  // fields() needs non-const pointers, so the signals and the neutral defaults are copied before
  // their values are read.
  static const FaceSignals NEUTRAL{0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
  FaceSignals copy = signals;
  FaceSignals neutral = NEUTRAL;
  const auto values = fields(copy);
  const auto neutral_values = fields(neutral);
  std::string out = "{";
  for (size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    if (i > 0) out += ',';
    const float value = std::isfinite(*values[i]) ? *values[i] : *neutral_values[i];
    out += fmt::format("\"{}\":{}", FIELD_NAMES[i], float_json_text(value));
  }
  out += '}';
  return out;
}

std::expected<FaceSignals, FaceSignalsJsonError> face_signals_from_json(std::string_view text) {
  auto fail = [](std::string message) {
    return std::unexpected(FaceSignalsJsonError{std::move(message)});
  };
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().message);
  const json::Json& value = *parsed;

  FaceSignals signals;
  const auto targets = fields(signals);
  // The number is read as a double and narrowed to float.
  auto read_number = [&](const json::Json& item, float* target) -> std::optional<std::string> {
    if (!item.is_number()) return json::invalid_type(item, "f32").message;
    *target = static_cast<float>(item.get<double>());
    return std::nullopt;
  };

  if (value.is_array()) {
    // Too short and too long arrays fail with different messages.
    if (value.size() < FIELD_NAMES.size()) {
      return fail(fmt::format("invalid length {}, expected struct FaceSignals with 6 elements",
                              value.size()));
    }
    if (value.size() > FIELD_NAMES.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (size_t i = 0; i < FIELD_NAMES.size(); ++i) {
      if (auto error = read_number(value[i], targets[i])) return fail(*error);
    }
    return signals;
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct FaceSignals").message);
  // Present fields are read first and missing ones are checked afterwards. A field of the wrong
  // type is therefore reported before a missing one, and keys outside the six are never looked at.
  for (size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    const auto it = value.find(FIELD_NAMES[i]);
    if (it == value.end()) continue;
    if (auto error = read_number(*it, targets[i])) return fail(*error);
  }
  for (const char* name : FIELD_NAMES) {
    if (!value.contains(name)) return fail(fmt::format("missing field `{}`", name));
  }
  return signals;
}

}  // namespace lumivar::imaging::culling
