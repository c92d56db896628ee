/*
 * Turns TOML text into a TomlProfileFile. toml++ parses the text, and then every table is walked
 * in text order, stopping at the first fault. Each record type has a function-local static list of
 * Field entries that pairs a key with a reader. read_struct sends a node to read_entries when it
 * is a table, or to read_positional when it is an array; read_rule picks its fields from the
 * `kind` tag. Faults travel as ReadError values through std::expected. read_profile_document turns
 * those faults, and toml++ parse exceptions, into a DocumentError whose message shows the source
 * line with a caret marker.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "imaging/culling/scoring_profile/toml_reader_internal.h"
#include "json/strict_json.h"
#include "number_text/number_text.h"

namespace lumivar::imaging::culling::scoring_profile::detail {
namespace {

// A reading fault: its description and the place in the text it concerns (a region whose begin
// line is 0 means the place is unknown).
struct ReadError {
  std::string description;
  toml::source_region where;
};

template <typename T>
using Read = std::expected<T, ReadError>;

// Every reader returns this on failure, so callers pass the error upward unchanged with
// std::unexpected and never throw.
std::unexpected<ReadError> fail(const toml::source_region& where, std::string description) {
  return std::unexpected(ReadError{std::move(description), where});
}

// Used for toml++ date and time values, which are printed through their stream operator because
// fmt is not given a formatter for them here.
template <typename T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// What a value is, for "invalid type" descriptions: "integer `5`", "string \"x\"", "table".
std::string describe(const toml::node& node) {
  // Gives the kind and, for scalars, the literal value. For example, an integer 5 read where a
  // string was wanted gives "integer `5`", which invalid_type places after "invalid type:".
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quoted_text(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("float `{}`", number_text::shortest(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
      return fmt::format("date `{}`", streamed(node.as_date()->get()));
    case toml::node_type::time:
      return fmt::format("time `{}`", streamed(node.as_time()->get()));
    case toml::node_type::date_time:
      return fmt::format("date-time `{}`", streamed(node.as_date_time()->get()));
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    // A node of type none falls through to "nothing".
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Reports at the node's own region, so the caret marks the offending value rather than its key.
std::unexpected<ReadError> invalid_type(const toml::node& node, std::string_view expected) {
  return fail(node.source(),
              fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", as an unknown key or value lists its choices.
std::string list_choices(const std::vector<std::string_view>& choices) {
  // Two choices read as "`a` or `b`". Three or more are joined after "one of ", keeping the order
  // of the list, which is the declaration order of the fields or variants.
  if (choices.size() == 1) return fmt::format("`{}`", choices[0]);
  if (choices.size() == 2) return fmt::format("`{}` or `{}`", choices[0], choices[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", choices[i]);
  }
  return out;
}

std::string expected_elements(std::string_view what, size_t count) {
  // Example: ("struct PickPolicy", 7) gives "struct PickPolicy with 7 elements", and a count of 1
  // drops the plural "s".
  return fmt::format("{} with {} element{}", what, count, count == 1 ? "" : "s");
}

bool is_date_or_time(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

// toml++ keeps a table's keys sorted by name; every walk here goes by their place in the text.
using Entry = std::pair<const toml::key*, const toml::node*>;

// Pointers refer into `table`, so the returned entries are valid only while that table lives.
std::vector<Entry> entries_in_text_order(const toml::table& table) {
  std::vector<Entry> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

// ---- Values ------------------------------------------------------------------------------------

Read<double> read_f64(const toml::node& node) {
  // Integers are accepted too, so `weight = 1` reads as 1.0 rather than failing as a wrong type.
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return invalid_type(node, "f64");
}

// A float is narrowed from its 64-bit value; an integer goes straight to the nearest 32-bit float.
Read<float> read_f32(const toml::node& node) {
  if (const auto* f = node.as_floating_point()) return static_cast<float>(f->get());
  if (const auto* i = node.as_integer()) return static_cast<float>(i->get());
  return invalid_type(node, "f32");
}

// Only integers are accepted, even a float such as 3.0 is not. The range is checked on the 64-bit
// value, so -1 or 4294967296 gives "invalid value: integer `-1`, expected u32" at the value's
// place.
Read<uint32_t> read_u32(const toml::node& node) {
  if (const auto* i = node.as_integer()) {
    const int64_t value = i->get();
    if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
      return fail(node.source(), fmt::format("invalid value: integer `{}`, expected u32", value));
    }
    return static_cast<uint32_t>(value);
  }
  return invalid_type(node, "u32");
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean");
}

Read<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string");
}

// The reader runs only for keys present in the table, so an absent key leaves the member as the
// record's default, and a present one always becomes an engaged optional.
Read<std::optional<std::string>> read_optional_string(const toml::node& node) {
  auto text = read_string(node);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// POSE_AXIS_NAMES and POSE_AXES are parallel: the name at index i maps to the axis at the same
// index, so both must keep the same order.
constexpr std::string_view POSE_AXIS_NAMES[] = {"yaw", "pitch", "roll"};
constexpr PoseAxis POSE_AXES[] = {PoseAxis::Yaw, PoseAxis::Pitch, PoseAxis::Roll};

// An unknown name lists all three names, e.g. "unknown variant `tilt`, expected one of `yaw`,
// `pitch`, `roll`".
Read<PoseAxis> pose_axis_named(std::string_view name, const toml::source_region& where) {
  for (size_t i = 0; i < std::size(POSE_AXIS_NAMES); ++i) {
    if (name == POSE_AXIS_NAMES[i]) return POSE_AXES[i];
  }
  return fail(where,
              fmt::format("unknown variant `{}`, expected {}", name,
                          list_choices({std::begin(POSE_AXIS_NAMES), std::end(POSE_AXIS_NAMES)})));
}

// An axis is its name, or a table holding only the name with an empty table as its value.
Read<PoseAxis> read_pose_axis(const toml::node& node) {
  // `axis = "yaw"` is read directly. The table form `axis = { yaw = {} }` is handled below.
  if (const auto* s = node.as_string()) return pose_axis_named(s->get(), node.source());
  if (const auto* table = node.as_table()) {
    // `{ yaw = {}, roll = {} }` is rejected here as "table with 2 keys", before any name is
    // checked.
    if (table->size() != 1) {
      return fail(node.source(), fmt::format("invalid value: table with {} keys, expected enum "
                                             "PoseAxis",
                                             table->size()));
    }
    const auto [key, value] = entries_in_text_order(*table).front();
    // An unknown name is reported at the key, not at the table.
    auto axis = pose_axis_named(key->str(), key->source());
    if (!axis) return axis;
    const auto* unit = value->as_table();
    // `{ yaw = 1 }` fails as "invalid type: integer `1`, expected unit variant", and so does any
    // non-empty inner table.
    if (unit == nullptr || !unit->empty()) return invalid_type(*value, "unit variant");
    return axis;
  }
  return invalid_type(node, "enum PoseAxis");
}

// ---- Structured values -------------------------------------------------------------------------

// One key of a table-shaped record: its name, whether the table form needs it, and how its value
// is read into the record.
template <typename S>
struct Field {
  // Compared byte for byte with each TOML key, so it must match the document spelling exactly.
  std::string_view key;
  bool required;
  // Writes into the record only when the value reads successfully; on failure the record is left
  // as it was and the error is returned.
  std::function<Read<void>(const toml::node&, S&)> read;
};

template <typename S, typename M, typename Reader>
Field<S> field(std::string_view key, bool required, M S::*member, Reader reader) {
  // Captures the member pointer and reader by value, so the Field can live in a static list that
  // outlives this call.
  return Field<S>{key, required, [member, reader](const toml::node& node, S& record) -> Read<void> {
                    auto value = reader(node);
                    if (!value) return std::unexpected(std::move(value.error()));
                    record.*member = std::move(*value);
                    return {};
                  }};
}

template <typename S>
std::vector<std::string_view> keys_of(const std::vector<Field<S>>& fields) {
  std::vector<std::string_view> keys;
  for (const auto& f : fields) keys.push_back(f.key);
  return keys;
}

// Reads table entries (already in text order) into `record`, then reports the first required key
// that was not met. `table_place` is where a missing key is reported.
template <typename S>
Read<S> read_entries(const std::vector<Entry>& entries, const toml::source_region& table_place,
                     const std::vector<Field<S>>& fields, S record) {
  // Indexed like `fields`; it marks which declared keys appeared, so required ones can be checked
  // after the walk.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, node] : entries) {
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field<S>& f) { return f.key == key->str(); });
    // The first key in text order that matches no field stops the read, listing every declared key
    // as a choice.
    if (found == fields.end()) {
      return fail(key->source(), fmt::format("unknown field `{}`, expected {}", key->str(),
                                             list_choices(keys_of(fields))));
    }
    if (auto done = found->read(*node, record); !done) return std::unexpected(done.error());
    seen[static_cast<size_t>(found - fields.begin())] = true;
  }
  // Missing keys are checked only after all entries were read, so a bad value or unknown key later
  // in the table is reported before a missing one. Of several missing keys, the first in
  // declaration order is named.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return fail(table_place, fmt::format("missing field `{}`", fields[i].key));
    }
  }
  return record;
}

// Reads the elements of `array` from `first` on as the fields in declaration order. The first
// `required` fields must be there; later absent ones keep the values `record` came with.
template <typename S>
Read<S> read_positional(const toml::array& array, size_t first, std::string_view expected,
                        const std::vector<Field<S>>& fields, size_t required, S record) {
  // Guards the subtraction: when `first` is at or beyond the array size, no elements are available
  // instead of an unsigned wrap.
  const size_t available = array.size() > first ? array.size() - first : 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Example for PickPolicy (7 fields, 4 required): an array of 5 reads fields 0 to 4 and keeps
    // the defaults for the last two. An array of 3 stops at i = 3 with "invalid length 3, expected
    // struct PickPolicy with 7 elements".
    if (i >= available) {
      if (i < required) {
        return fail(array.source(), fmt::format("invalid length {}, expected {}", available,
                                                expected_elements(expected, fields.size())));
      }
      break;
    }
    // Elements past the last field are never looked at here; callers that must reject them check
    // the length themselves.
    if (auto done = fields[i].read(*array.get(first + i), record); !done) {
      return std::unexpected(done.error());
    }
  }
  return record;
}

// A record written as a table, an inline table, or an inline array of its values in declaration
// order (the first `array_required` of them needed; later ones ignored).
template <typename S>
Read<S> read_struct(const toml::node& node, std::string_view struct_name,
                    const std::vector<Field<S>>& fields, size_t array_required, S defaults = S{}) {
  // Inline tables and standard tables are both toml::table, so one branch covers both spellings.
  if (const auto* table = node.as_table()) {
    return read_entries(entries_in_text_order(*table), node.source(), fields, std::move(defaults));
  }
  if (const auto* array = node.as_array()) {
    // Elements beyond the field count are silently ignored in this array form.
    return read_positional(*array, 0, fmt::format("struct {}", struct_name), fields, array_required,
                           std::move(defaults));
  }
  return invalid_type(node, fmt::format("struct {}", struct_name));
}

template <typename T, typename Reader>
Read<std::vector<T>> read_list(const toml::node& node, Reader element_reader) {
  // Only arrays are accepted; an array of tables such as `[[rule_sets]]` also parses as an array.
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "an array");
  std::vector<T> out;
  out.reserve(array->size());
  // Stops at the first failing element; earlier elements are discarded along with the partial
  // vector.
  for (const auto& element : *array) {
    auto value = element_reader(element);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// ---- Tables of the document --------------------------------------------------------------------

Read<TomlProfileMeta> read_meta(const toml::node& node) {
  // Built once on first use and shared by every later call; a static local is initialized once,
  // even across threads.
  static const std::vector<Field<TomlProfileMeta>> fields = {
      field("name", true, &TomlProfileMeta::name, read_string),
      field("description", false, &TomlProfileMeta::description, read_optional_string),
  };
  // The array form needs both elements.
  return read_struct(node, "TomlProfileMeta", fields, 2);
}

Read<ScoringWeights> read_weights(const toml::node& node) {
  static const std::vector<Field<ScoringWeights>> fields = {
      field("sharpness_eye_region", true, &ScoringWeights::sharpness_eye_region, read_f64),
      field("eyes_open", true, &ScoringWeights::eyes_open, read_f64),
      field("smile_genuine", true, &ScoringWeights::smile_genuine, read_f64),
      field("gaze_at_camera", true, &ScoringWeights::gaze_at_camera, read_f64),
      field("head_pose_extreme_penalty", true, &ScoringWeights::head_pose_extreme_penalty,
            read_f64),
      field("mouth_open_penalty", true, &ScoringWeights::mouth_open_penalty, read_f64),
      field("expression_pleasant_reward", false, &ScoringWeights::expression_pleasant_reward,
            read_f64),
      field("expression_negative_penalty", false, &ScoringWeights::expression_negative_penalty,
            read_f64),
      field("expression_arousal_extreme_penalty", false,
            &ScoringWeights::expression_arousal_extreme_penalty, read_f64),
  };
  // The array form needs the six core weights; the three expression weights may be left off the
  // end and keep their defaults.
  return read_struct(node, "ScoringWeights", fields, 6);
}

Read<PickPolicy> read_pick_policy(const toml::node& node) {
  static const std::vector<Field<PickPolicy>> fields = {
      field("target_per_bucket", true, &PickPolicy::target_per_bucket, read_u32),
      field("floor_per_bucket", true, &PickPolicy::floor_per_bucket, read_u32),
      field("excellent_threshold", true, &PickPolicy::excellent_threshold, read_f64),
      field("acceptable_threshold", true, &PickPolicy::acceptable_threshold, read_f64),
      field("burst_diversity_enabled", false, &PickPolicy::burst_diversity_enabled, read_bool),
      field("burst_hamming_threshold", false, &PickPolicy::burst_hamming_threshold, read_u32),
      field("burst_temporal_threshold_ms", false, &PickPolicy::burst_temporal_threshold_ms,
            read_u32),
  };
  // In the array form, the three burst settings after the first four values are optional.
  return read_struct(node, "PickPolicy", fields, 4);
}

Read<CoverageThresholds> read_coverage(const toml::node& node) {
  static const std::vector<Field<CoverageThresholds>> fields = {
      field("eyes_open", true, &CoverageThresholds::eyes_open, read_f32),
      field("smile", true, &CoverageThresholds::smile, read_f32),
      field("gaze", true, &CoverageThresholds::gaze, read_f32),
      field("pose", true, &CoverageThresholds::pose, read_f32),
      field("mouth_open", true, &CoverageThresholds::mouth_open, read_f32),
  };
  return read_struct(node, "CoverageThresholds", fields, 5);
}

Read<VlmConfig> read_vlm(const toml::node& node) {
  static const std::vector<Field<VlmConfig>> fields = {
      field("enabled", true, &VlmConfig::enabled, read_bool),
      field("prompt_template", true, &VlmConfig::prompt_template, read_string),
      field("top_candidates_to_rank", true, &VlmConfig::top_candidates_to_rank, read_u32),
  };
  return read_struct(node, "VlmConfig", fields, 3);
}

Read<BurstClassifierConfig> read_classifier(const toml::node& node) {
  static const std::vector<Field<BurstClassifierConfig>> fields = {
      field("studio_rule_set", true, &BurstClassifierConfig::studio_rule_set, read_string),
      field("default_rule_set", true, &BurstClassifierConfig::default_rule_set, read_string),
      field("studio_min_median_gaze", true, &BurstClassifierConfig::studio_min_median_gaze,
            read_f32),
      field("studio_max_mean_head_pose", true, &BurstClassifierConfig::studio_max_mean_head_pose,
            read_f32),
  };
  return read_struct(node, "BurstClassifierConfig", fields, 4);
}

// ---- Hard-reject rules -------------------------------------------------------------------------

enum class RuleForm : uint8_t { AllEyesClosedNoSmile, ExtremePose, AnyEyeClosed };

// Indexed to match RuleForm's enumerators, because read_rule_tag casts the matching index straight
// to RuleForm.
constexpr std::string_view RULE_TAGS[] = {"all_eyes_closed_no_smile", "extreme_pose",
                                          "any_eye_closed"};

Read<RuleForm> read_rule_tag(const toml::node& node) {
  const auto* tag = node.as_string();
  // A tag that is not a string, such as `kind = 3`, is a wrong type rather than an unknown
  // variant.
  if (tag == nullptr) return invalid_type(node, "variant identifier");
  for (size_t i = 0; i < std::size(RULE_TAGS); ++i) {
    if (tag->get() == RULE_TAGS[i]) return static_cast<RuleForm>(i);
  }
  return fail(node.source(),
              fmt::format("unknown variant `{}`, expected {}", tag->get(),
                          list_choices({std::begin(RULE_TAGS), std::end(RULE_TAGS)})));
}

// The fields of one rule form, read from set-aside table entries or from the elements that
// follow the tag in the array form (where a missing or an extra element is an invalid length).
template <typename S>
Read<HardRejectRule> read_rule_form(std::string_view variant_name,
                                    const std::vector<Field<S>>& fields,
                                    const std::vector<Entry>* entries,
                                    const toml::source_region& place, const toml::array* array) {
  Read<S> form;
  // Exactly one of `entries` and `array` is expected to be non-null. The table form comes from
  // read_rule and the array form from its array branch.
  if (entries != nullptr) {
    form = read_entries(*entries, place, fields, S{});
  } else {
    const std::string expected = fmt::format("struct variant HardRejectRule::{}", variant_name);
    // Reads from index 1, since index 0 held the tag. Every field is required, so a short array
    // fails inside read_positional.
    form = read_positional(*array, 1, expected, fields, fields.size(), S{});
    // An extra element is rejected only after the fields read cleanly. For example,
    // ["any_eye_closed", 0.2, 0.3] gives "invalid length 2, expected struct variant
    // HardRejectRule::AnyEyeClosed with 1 element".
    if (form && array->size() - 1 > fields.size()) {
      return fail(array->source(), fmt::format("invalid length {}, expected {}", array->size() - 1,
                                               expected_elements(expected, fields.size())));
    }
  }
  if (!form) return std::unexpected(std::move(form.error()));
  // Wraps the chosen form's record into the rule, whose form is then set by the field list that
  // was used.
  return HardRejectRule{std::move(*form)};
}

Read<HardRejectRule> read_rule_fields(RuleForm form, const std::vector<Entry>* entries,
                                      const toml::source_region& place, const toml::array* array) {
  using Rule = HardRejectRule;
  switch (form) {
    case RuleForm::AllEyesClosedNoSmile: {
      static const std::vector<Field<Rule::AllEyesClosedNoSmile>> fields = {
          field("eye_threshold", true, &Rule::AllEyesClosedNoSmile::eye_threshold, read_f32),
          field("smile_threshold", true, &Rule::AllEyesClosedNoSmile::smile_threshold, read_f32),
      };
      return read_rule_form("AllEyesClosedNoSmile", fields, entries, place, array);
    }
    case RuleForm::ExtremePose: {
      static const std::vector<Field<Rule::ExtremePose>> fields = {
          field("axis", true, &Rule::ExtremePose::axis, read_pose_axis),
          field("degrees", true, &Rule::ExtremePose::degrees, read_f32),
      };
      return read_rule_form("ExtremePose", fields, entries, place, array);
    }
    case RuleForm::AnyEyeClosed: {
      static const std::vector<Field<Rule::AnyEyeClosed>> fields = {
          field("threshold", true, &Rule::AnyEyeClosed::threshold, read_f32),
      };
      return read_rule_form("AnyEyeClosed", fields, entries, place, array);
    }
  }
  // Reached only if `form` holds a value outside the three enumerators.
  return fail(place, "unknown rule form");
}

// A rule is tagged by its `kind` entry, wherever that stands; the other entries are read as the
// fields of the tagged form only after the whole table was walked.
Read<HardRejectRule> read_rule(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    // Stays empty until a `kind` key is seen, and the key can come after the other entries.
    std::optional<RuleForm> form;
    std::vector<Entry> fields;
    for (const auto& entry : entries_in_text_order(*table)) {
      if (entry.first->str() == "kind") {
        auto tag = read_rule_tag(*entry.second);
        if (!tag) return std::unexpected(std::move(tag.error()));
        form = *tag;
      } else {
        // Non-tag entries are held back because their field list depends on the tag, which may
        // appear later in the text.
        fields.push_back(entry);
      }
    }
    if (!form) return fail(node.source(), "missing field `kind`");
    // A missing required field is reported at the whole rule table.
    return read_rule_fields(*form, &fields, node.source(), nullptr);
  }
  if (const auto* array = node.as_array()) {
    // In the array form the tag must be the first element, so an empty array has no `kind`.
    if (array->empty()) return fail(node.source(), "missing field `kind`");
    auto tag = read_rule_tag(*array->get(0));
    if (!tag) return std::unexpected(std::move(tag.error()));
    return read_rule_fields(*tag, nullptr, node.source(), array);
  }
  // A date or time value is reported as a missing `kind`, not as a wrong type.
  if (is_date_or_time(node)) return fail(node.source(), "missing field `kind`");
  return invalid_type(node, "internally tagged enum HardRejectRule");
}

Read<RuleSet> read_rule_set(const toml::node& node) {
  static const std::vector<Field<RuleSet>> fields = {
      field("name", true, &RuleSet::name, read_string),
      field("hard_rejects", false, &RuleSet::hard_rejects,
            [](const toml::node& n) { return read_list<HardRejectRule>(n, read_rule); }),
  };
  // The array form needs only the name; `hard_rejects` may be left off.
  return read_struct(node, "RuleSet", fields, 1);
}

// ---- The document ------------------------------------------------------------------------------

Read<TomlProfileFile> read_document(const toml::table& root) {
  // The root table uses the same keyed reader as inner tables, so an unknown top-level key, such
  // as a misspelled table name, fails with the list of all seven table names.
  static const std::vector<Field<TomlProfileFile>> fields = {
      field("profile", true, &TomlProfileFile::profile, read_meta),
      field("weights", true, &TomlProfileFile::weights, read_weights),
      field("pick_policy", true, &TomlProfileFile::pick_policy, read_pick_policy),
      field("coverage", true, &TomlProfileFile::coverage, read_coverage),
      field("vlm", true, &TomlProfileFile::vlm, read_vlm),
      field("rule_sets", false, &TomlProfileFile::rule_sets,
            [](const toml::node& n) { return read_list<RuleSet>(n, read_rule_set); }),
      field("classifier", true, &TomlProfileFile::classifier, read_classifier),
  };
  // A missing table of the document has no place in the text.
  return read_entries(entries_in_text_order(root), toml::source_region{}, fields,
                      TomlProfileFile{});
}

// ---- Messages ----------------------------------------------------------------------------------

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset of the character at 1-based `column` (counted in code points) in `line`.
size_t byte_offset_of_column(std::string_view line, size_t column) {
  // Example: for "é=1" (é is two bytes) and column 2, offset moves to 1, skips the continuation
  // byte to 2, and returns 2, the byte where '=' starts.
  size_t offset = 0;
  // Stops at the end of the line, so a column past the end yields the line's byte length.
  for (size_t seen = 1; seen < column && offset < line.size();) {
    ++offset;
    while (offset < line.size() && is_utf8_continuation(line[offset])) ++offset;
    ++seen;
  }
  return offset;
}

size_t code_points(std::string_view text) {
  // Counts lead bytes only, giving the number of characters in valid UTF-8.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_utf8_continuation(c); }));
}

std::string_view source_line(std::string_view text, size_t line_number) {
  size_t start = 0;
  for (size_t line = 1; line < line_number; ++line) {
    const size_t newline = text.find('\n', start);
    // A line number past the end of the text gives an empty line rather than failing.
    if (newline == std::string_view::npos) return {};
    start = newline + 1;
  }
  // On the last line, find returns npos and substr clamps the length to the rest of the text.
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  // Drops the carriage return of a CRLF line ending, so it is not echoed into the message.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string format_error(std::string_view text, std::string_view description,
                         const toml::source_region& where) {
  if (where.begin.line == 0) return std::string(description);
  const size_t line_number = where.begin.line;
  // Column 0 is treated as column 1, so the marker always has a character to sit under.
  const size_t column = std::max<size_t>(where.begin.column, 1);
  const std::string_view line = source_line(text, line_number);

  // The marker keeps tabs so that it lines up under the shown line.
  const size_t offset = byte_offset_of_column(line, column);
  std::string indent;
  // Each character before the marker becomes one space; continuation bytes add nothing, and tabs
  // are copied so terminals expand them to the same width.
  for (const char c : line.substr(0, offset)) {
    if (c == '\t') {
      indent += '\t';
    } else if (!is_utf8_continuation(c)) {
      indent += ' ';
    }
  }
  // The number of characters from the marker to the line's end; the marker is clamped to this so
  // it never runs past the shown text.
  const size_t rest = code_points(line.substr(offset));
  size_t width = 1;
  // A span on one line is marked across its width. For example, begin column 7 and end column 10
  // give three carets. A span that continues onto later lines is marked to the end of the shown
  // line.
  if (where.end.line == where.begin.line && where.end.column > column) {
    width = where.end.column - column;
  } else if (where.end.line > where.begin.line) {
    width = rest;
  }
  width = std::clamp<size_t>(width, 1, std::max<size_t>(rest, 1));

  // As wide as the line number's digits, so "12" gets a two-space gutter and the bars line up.
  const std::string gutter(fmt::formatted_size("{}", line_number), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}",
                     line_number, column, gutter, line_number, json::to_valid_utf8(line), gutter,
                     indent, std::string(width, '^'), description);
}

}  // namespace

std::expected<TomlProfileFile, DocumentError> read_profile_document(std::string_view text) {
  // Line and column are set only for a known place; otherwise both keep their zero defaults. The
  // column is clamped to at least 1, as in the message.
  const auto failure = [&](std::string_view description, const toml::source_region& where) {
    DocumentError error{format_error(text, description, where)};
    if (where.begin.line != 0) {
      error.line = where.begin.line;
      error.column = std::max<size_t>(where.begin.column, 1);
    }
    return std::unexpected(std::move(error));
  };
  try {
    // Syntax faults arrive as toml::parse_error and are caught below with their own source region.
    const toml::table root = toml::parse(text);
    auto profile = read_document(root);
    // Only the first reading fault is kept; no attempt is made to collect more.
    if (!profile) return failure(profile.error().description, profile.error().where);
    return std::move(*profile);
  } catch (const toml::parse_error& error) {
    return failure(error.description(), error.source());
  } catch (const std::exception& error) {
    // Any other exception becomes a message-only error with no line or column.
    return std::unexpected(DocumentError{std::string(error.what())});
  }
}

}  // namespace lumivar::imaging::culling::scoring_profile::detail
