/*
 * Backs the three culling commands that are registered at the end of the file. Each handler reads
 * its string arguments from the command call and turns every failure into a CommandError. It then
 * works on the engagement's session manifest, which is opened for that call alone and not kept
 * afterwards. get_cull_progress opens the manifest only if it exists and condenses its photo rows
 * through build_cull_progress. The two review commands first refuse while a cull job of the
 * engagement runs, then write through with_existing_manifest, which requires the manifest to
 * exist.
 */
#include "imaging/culling/commands.h"

#include <map>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "lib/command_error.h"
#include "lib/dispatch.h"

namespace lumivar::imaging::culling {

namespace {

using cache::manifest::BucketConfidence;
using cache::manifest::CullDecision;
using cache::manifest::Manifest;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutcome;

// Turns the JSON value of the `decision` argument into a CullDecision. A non-string fails with the
// string-type error. A string that from_str does not recognise fails with a message listing the
// four accepted spellings.
std::expected<CullDecision, json::JsonError> decode_cull_decision(const json::Json& value) {
  auto text = json::as_string(value);
  if (!text) return std::unexpected(text.error());
  auto decision = cache::manifest::from_str<CullDecision>(*text);
  if (!decision) {
    return std::unexpected(json::JsonError{
        fmt::format("unknown variant `{}`, expected one of `pending`, `kept`, `rejected`, "
                    "`undecided`",
                    *text)});
  }
  return *decision;
}

// Refuses the review commands while a cull of the engagement runs.
std::expected<void, lib::CommandError> ensure_no_running_cull(const CommandContext& ctx,
                                                              std::string_view engagement_id) {
  // Only the running-job state in the app state is asked; the manifest is not touched. An
  // engagement without a manifest passes here and then fails when with_existing_manifest opens it
  // with must_exist.
  if (!ctx.app_state().is_job_running(engagement_id)) return {};
  return std::unexpected(lib::command_error_from_imaging_error(
      ImagingError::make(ImagingErrorKind::CullInProgress, std::string(engagement_id))));
}

// Opens the engagement's existing manifest and runs `write` on it; the manifest is closed when
// this returns, whatever the outcome.
template <typename Write>
CommandOutcome with_existing_manifest(const CommandContext& ctx, std::string_view engagement_id,
                                      Write&& write) {
  auto root = ctx.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  auto opened = cache::manifest::open_session_manifest(
      *root, engagement_id, cache::manifest::SessionManifestMode<std::monostate>::must_exist());
  if (!opened) return std::unexpected(lib::command_error_from_manifest_error(opened.error()));
  // The lambda's result is converted to expected<void, ManifestError> here, so `write` must return
  // something convertible to it.
  std::expected<void, cache::manifest::ManifestError> written = write(opened->manifest());
  if (!written) return std::unexpected(lib::command_error_from_manifest_error(written.error()));
  // A successful write answers with nullptr as the outcome, with no payload.
  return nullptr;
}

CommandOutcome get_cull_progress(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto root = ctx.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  // With if_exists, a missing manifest is not an error: the result is just not opened. The command
  // then answers with null instead of a progress object, which the front end can tell apart from a
  // not_started progress.
  auto opened = cache::manifest::open_session_manifest(
      *root, *engagement_id, cache::manifest::SessionManifestMode<std::monostate>::if_exists({}));
  if (!opened) return std::unexpected(lib::command_error_from_manifest_error(opened.error()));
  if (!opened->is_opened()) return nullptr;
  auto progress = build_cull_progress(opened->manifest(), *engagement_id);
  if (!progress) return std::unexpected(lib::command_error_from_imaging_error(progress.error()));
  return progress->to_json();
}

CommandOutcome override_pick(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto photo_id = args.string("photoId");
  if (!photo_id) return std::unexpected(photo_id.error());
  // Every argument is read and checked before the running-cull check. A malformed call therefore
  // reports its argument error even while a cull runs.
  auto decision = args.decode<CullDecision>("decision", decode_cull_decision);
  if (!decision) return std::unexpected(decision.error());
  if (auto free = ensure_no_running_cull(ctx, *engagement_id); !free) {
    return std::unexpected(free.error());
  }
  return with_existing_manifest(ctx, *engagement_id, [&](Manifest& manifest) {
    return manifest.override_pick(*photo_id, *decision);
  });
}

CommandOutcome promote_burst_sibling(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto keeper_id = args.string("keeperId");
  if (!keeper_id) return std::unexpected(keeper_id.error());
  auto sibling_id = args.string("siblingId");
  if (!sibling_id) return std::unexpected(sibling_id.error());
  if (auto free = ensure_no_running_cull(ctx, *engagement_id); !free) {
    return std::unexpected(free.error());
  }
  return with_existing_manifest(ctx, *engagement_id, [&](Manifest& manifest) {
    return manifest.promote_burst_sibling(*keeper_id, *sibling_id);
  });
}

}  // namespace

json::OrderedJson CullProgress::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = status;
  out["completedBuckets"] = completed_buckets;
  out["totalBuckets"] = total_buckets;
  out["kept"] = kept;
  out["rejected"] = rejected;
  out["review"] = review;
  return out;
}

std::expected<CullProgress, ImagingError> build_cull_progress(Manifest& manifest,
                                                              std::string_view engagement_id) {
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(ImagingError::from(std::move(rows.error())));
  struct BucketCount {
    uint64_t total = 0;
    uint64_t decided = 0;
  };
  std::map<std::string, BucketCount> buckets;
  CullProgress progress;
  // Each counted photo adds one to its bucket's total. Only a decided photo also adds to decided,
  // because the Pending case leaves through continue and skips the increment after the switch.
  for (const cache::manifest::PhotoRow& photo : *rows) {
    // Photos that are not in a student's bucket, those never bucketed included, are not counted.
    if (photo.bucket_confidence != BucketConfidence::High &&
        photo.bucket_confidence != BucketConfidence::ManualOverride) {
      continue;
    }
    // All counted photos without a student id share the single bucket keyed "unknown".
    BucketCount& bucket = buckets[photo.bucket_student_id.value_or("unknown")];
    ++bucket.total;
    switch (photo.cull_decision) {
      case CullDecision::Pending:
        continue;
      case CullDecision::Kept:
        ++progress.kept;
        break;
      case CullDecision::Rejected:
        ++progress.rejected;
        break;
      case CullDecision::Undecided:
        ++progress.review;
        break;
    }
    ++bucket.decided;
  }
  progress.total_buckets = buckets.size();
  for (const auto& [key, bucket] : buckets) {
    // A bucket counts as complete when none of its photos is still Pending. Undecided photos count
    // as decided here.
    if (bucket.decided == bucket.total) ++progress.completed_buckets;
  }
  // Example: bucket A holds one kept and one pending photo, and bucket B holds one rejected photo.
  // That gives total 2, completed 1 (only B), kept 1 and rejected 1, so the status is running. An
  // engagement with no counted photo has no buckets and reads not_started, never finished.
  if (!buckets.empty() && progress.completed_buckets == progress.total_buckets) {
    progress.status = "finished";
  } else if (progress.kept + progress.rejected + progress.review > 0) {
    progress.status = "running";
  } else {
    progress.status = "not_started";
  }
  return progress;
}

void register_culling_commands(lib::CommandRegistry& registry) {
  registry.add("get_cull_progress", lib::CommandMode::Blocking, get_cull_progress);
  registry.add("override_pick", lib::CommandMode::Blocking, override_pick);
  registry.add("promote_burst_sibling", lib::CommandMode::Blocking, promote_burst_sibling);
}

}  // namespace lumivar::imaging::culling
