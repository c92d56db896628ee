/*
 * Converts a cull run's terminal outcome to and from its one JSON form tagged by "kind", and
 * builds the payloads of the three cull events. cull_outcome_to_json is the single writer:
 * serialize dumps it compactly, and CullFinishedEvent nests it. deserialize reverses it by
 * matching "kind" against cull_outcome_kind_text for each entry of ALL_KINDS, then reads only the
 * fields that kind uses. Text fields pass through json::to_valid_utf8 on the way out.
 */
#include "imaging/finalize/cull_outcome.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "json/strict_json.h"

namespace lumivar::imaging::finalize {
namespace {

// Both the reader's lookup and its refusal message walk this array, so a kind left out of it can
// be written but never read back.
constexpr std::array<CullOutcomeKind, 5> ALL_KINDS = {
    CullOutcomeKind::Succeeded, CullOutcomeKind::SkippedModelMissing, CullOutcomeKind::Cancelled,
    CullOutcomeKind::RuntimeMissing, CullOutcomeKind::Failed};

// For text "x" the message reads "unknown variant `x`, expected one of `succeeded`,
// `skipped_model_missing`, `cancelled`, `runtime_missing`, `failed`".
std::string unknown_variant_message(std::string_view text) {
  std::string expected;
  for (CullOutcomeKind kind : ALL_KINDS) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", cull_outcome_kind_text(kind));
  }
  return fmt::format("unknown variant `{}`, expected one of {}", json::to_valid_utf8(text), expected);
}

// An absent key gives an empty list, so {"kind":"succeeded"} reads back with no ids. A non-array
// value, or any non-string element, fails with that element's message.
std::expected<std::vector<std::string>, std::string> read_student_ids(const json::Json& object) {
  auto it = object.find("lowCoverageBucketStudentIds");
  if (it == object.end()) return std::vector<std::string>();
  if (!it->is_array()) return std::unexpected(json::invalid_type(*it, "a sequence").message);
  std::vector<std::string> ids;
  ids.reserve(it->size());
  for (const auto& item : *it) {
    auto id = json::as_string(item);
    if (!id) return std::unexpected(std::move(id.error().message));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

std::string_view cull_outcome_kind_text(CullOutcomeKind kind) {
  switch (kind) {
    case CullOutcomeKind::Succeeded:
      return "succeeded";
    case CullOutcomeKind::SkippedModelMissing:
      return "skipped_model_missing";
    case CullOutcomeKind::Cancelled:
      return "cancelled";
    case CullOutcomeKind::RuntimeMissing:
      return "runtime_missing";
    case CullOutcomeKind::Failed:
      return "failed";
  }
  // Reached only for a value outside the enumerators, which is written as "failed".
  return "failed";
}

CullOutcome CullOutcome::succeeded(std::vector<std::string> ids) {
  return CullOutcome{CullOutcomeKind::Succeeded, std::move(ids), {}};
}
CullOutcome CullOutcome::skipped_model_missing(std::string reason) {
  return CullOutcome{CullOutcomeKind::SkippedModelMissing, {}, std::move(reason)};
}
CullOutcome CullOutcome::cancelled() { return CullOutcome{CullOutcomeKind::Cancelled, {}, {}}; }
CullOutcome CullOutcome::runtime_missing() { return CullOutcome{CullOutcomeKind::RuntimeMissing, {}, {}}; }
CullOutcome CullOutcome::failed(std::string reason) {
  return CullOutcome{CullOutcomeKind::Failed, {}, std::move(reason)};
}

// "kind" is written first, then only that kind's own field, so Cancelled and RuntimeMissing give
// {"kind":...} alone even if ids or a reason are set.
nlohmann::ordered_json cull_outcome_to_json(const CullOutcome& outcome) {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = std::string(cull_outcome_kind_text(outcome.kind));
  switch (outcome.kind) {
    case CullOutcomeKind::Succeeded: {
      json::OrderedJson ids = json::OrderedJson::array();
      for (const auto& id : outcome.low_coverage_bucket_student_ids) ids.push_back(json::to_valid_utf8(id));
      out["lowCoverageBucketStudentIds"] = std::move(ids);
      break;
    }
    case CullOutcomeKind::SkippedModelMissing:
    case CullOutcomeKind::Failed:
      out["reason"] = json::to_valid_utf8(outcome.reason);
      break;
    case CullOutcomeKind::Cancelled:
    case CullOutcomeKind::RuntimeMissing:
      break;
  }
  return out;
}

// Goes through cull_outcome_to_json, so the stored text and the nested event form cannot drift
// apart.
std::string CullOutcome::serialize() const { return json::dump_compact(cull_outcome_to_json(*this)); }

// Checks run in order: parse, object, "kind" present, "kind" a string, then kind lookup. The first
// failure's message is returned.
std::expected<CullOutcome, std::string> CullOutcome::deserialize(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  const json::Json& value = *parsed;
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type(value, "internally tagged enum CullOutcome").message);
  }
  auto kind_it = value.find("kind");
  if (kind_it == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (!kind_it->is_string()) return std::unexpected(json::invalid_type(*kind_it, "variant identifier").message);
  const std::string& kind_text = kind_it->get_ref<const std::string&>();

  // The comparison is exact, so "Failed" or "SUCCEEDED" matches nothing and reaches the
  // unknown-variant error.
  for (CullOutcomeKind kind : ALL_KINDS) {
    if (kind_text != cull_outcome_kind_text(kind)) continue;
    switch (kind) {
      case CullOutcomeKind::Succeeded: {
        auto ids = read_student_ids(value);
        if (!ids) return std::unexpected(std::move(ids.error()));
        return CullOutcome::succeeded(std::move(*ids));
      }
      case CullOutcomeKind::SkippedModelMissing:
      case CullOutcomeKind::Failed: {
        // For these kinds "reason" is required, and fields of other kinds, such as ids, are not
        // read.
        auto reason = json::required_string(value, "reason");
        if (!reason) return std::unexpected(std::move(reason.error().message));
        return CullOutcome{kind, {}, std::move(*reason)};
      }
      case CullOutcomeKind::Cancelled:
      case CullOutcomeKind::RuntimeMissing:
        // Any extra fields are not read, and the result equals the matching factory's value.
        return CullOutcome{kind, {}, {}};
    }
  }
  return std::unexpected(unknown_variant_message(kind_text));
}

// Counts are written as numbers, and the "lowCoverageStudentId" key is written only when that
// field holds a value.
nlohmann::ordered_json CullProgressEvent::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["engagementId"] = json::to_valid_utf8(engagement_id);
  out["completedBuckets"] = completed_buckets;
  out["totalBuckets"] = total_buckets;
  out["currentPhase"] = json::to_valid_utf8(current_phase);
  out["kept"] = kept;
  out["rejected"] = rejected;
  out["review"] = review;
  out["reshootBuckets"] = reshoot_buckets;
  if (low_coverage_student_id) out["lowCoverageStudentId"] = json::to_valid_utf8(*low_coverage_student_id);
  return out;
}

nlohmann::ordered_json CullCancelledEvent::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["engagementId"] = json::to_valid_utf8(engagement_id);
  out["completedBuckets"] = completed_buckets;
  return out;
}

// The outcome is nested as an object, not as the compact text that serialize produces.
nlohmann::ordered_json CullFinishedEvent::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["engagementId"] = json::to_valid_utf8(engagement_id);
  out["outcome"] = cull_outcome_to_json(outcome);
  return out;
}

}  // namespace lumivar::imaging::finalize
