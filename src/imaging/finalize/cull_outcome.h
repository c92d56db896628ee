// CullOutcome: how one cull run of an engagement ended, and the payloads of the three cull
// events ("cull-progress", "cull-cancelled", "cull-finished").
//
// The outcome has one JSON form, used wherever it is kept or sent: the engagement state row
// stores it as compact text, "cull-finished" nests it as an object and the outcome command
// answers it. It is an object tagged by "kind":
//   {"kind":"succeeded","lowCoverageBucketStudentIds":["s1"]}
//   {"kind":"skipped_model_missing","reason":"..."}   {"kind":"failed","reason":"..."}
//   {"kind":"cancelled"}   {"kind":"runtime_missing"}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumivar::imaging::finalize {

// Declaration order is the order the reader lists the kinds in when it refuses one.
enum class CullOutcomeKind : uint8_t {
  Succeeded = 0,
  SkippedModelMissing = 1,
  Cancelled = 2,
  RuntimeMissing = 3,
  Failed = 4,
};

// The "kind" text: "succeeded", "skipped_model_missing", "cancelled", "runtime_missing", "failed".
std::string_view cull_outcome_kind_text(CullOutcomeKind kind);

// The terminal outcome of a cull run. `low_coverage_bucket_student_ids` is meaningful for
// Succeeded only, `reason` for SkippedModelMissing and Failed only; both stay empty otherwise.
// Value type; intentionally copyable.
struct CullOutcome {
  CullOutcomeKind kind = CullOutcomeKind::Cancelled;
  std::vector<std::string> low_coverage_bucket_student_ids;
  std::string reason;

  static CullOutcome succeeded(std::vector<std::string> low_coverage_bucket_student_ids);
  static CullOutcome skipped_model_missing(std::string reason);
  static CullOutcome cancelled();
  static CullOutcome runtime_missing();
  static CullOutcome failed(std::string reason);

  // The compact JSON text. Never fails; invalid UTF-8 in a text is written as U+FFFD.
  std::string serialize() const;

  // Reads the JSON text back. Errors carry the reader's message, for example
  // "missing field `kind`", "unknown variant `Failed`, expected one of `succeeded`, ...",
  // "invalid type: string \"x\", expected internally tagged enum CullOutcome".
  static std::expected<CullOutcome, std::string> deserialize(std::string_view text);

  friend bool operator==(const CullOutcome&, const CullOutcome&) = default;
};

// The outcome as a JSON object, for nesting into other output.
nlohmann::ordered_json cull_outcome_to_json(const CullOutcome& outcome);

// Payload of "cull-progress", sent after every finished bucket. Value type; copyable.
struct CullProgressEvent {
  std::string engagement_id;
  uint64_t completed_buckets = 0;
  uint64_t total_buckets = 0;
  std::string current_phase = "writing";
  uint64_t kept = 0;
  uint64_t rejected = 0;
  uint64_t review = 0;
  uint64_t reshoot_buckets = 0;
  // Present only when the bucket just finished was flagged low coverage; the key is left out
  // otherwise (never null).
  std::optional<std::string> low_coverage_student_id;

  nlohmann::ordered_json to_json() const;
};

// Payload of "cull-cancelled". Value type; copyable.
struct CullCancelledEvent {
  std::string engagement_id;
  uint64_t completed_buckets = 0;

  nlohmann::ordered_json to_json() const;
};

// Payload of "cull-finished". Value type; copyable.
struct CullFinishedEvent {
  std::string engagement_id;
  CullOutcome outcome;

  nlohmann::ordered_json to_json() const;
};

}  // namespace lumivar::imaging::finalize
