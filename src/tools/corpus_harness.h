// The culling harness of the console tools: culls a test set with the library's own culling
// pipeline, without an app data folder, installed models or a file-backed manifest. A profile
// argument becomes a scoring profile, the four vision models come from the *_MODEL_PATH
// environment variables only, and each run seeds a manifest held in memory with one photo per
// test-set row (already assigned to its kid), culls it and hands back the photo rows.
//
// Runs on the tool's main thread; the per-photo work runs on the data-parallel pool. Progress and
// warnings go to standard error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache/manifest/photo_record.h"
#include "imaging/culling/models.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "tools/corpus.h"

namespace lumivar::tools {

// A scoring profile with the label the reports show for it. Value type.
struct ResolvedProfile {
  imaging::culling::scoring_profile::TomlProfileFile profile;
  std::string label;  // "{name} (embedded)" for a preset, else the argument as given
};

// A built-in preset name ("studio", "lifestyle"; exact case) or else the path of a TOML profile.
// Errors: "load profile from path '{}': {}" (argument, profile error message) when the argument
// is no preset and the file fails; "load profile '{}': {}" when the preset itself fails.
std::expected<ResolvedProfile, std::string> resolve_profile_arg(std::string_view argument);

// The four model pools of a tool invocation, shared by all its runs; copies share the pools.
using CullModels = imaging::culling::ModelSet;

// The four models from CENTERFACE_MODEL_PATH, FACE_LANDMARKER_MODEL_PATH, EYE_STATE_MODEL_PATH and
// EXPRESSION_MODEL_PATH, each pool holding one session per data-parallel thread (at least 1).
// Errors, the first that applies in model order: "{VARIABLE} is not set and dev fixtures not
// found." (the CenterFace text adds a hint), then "load CenterFace: {}", "load FaceLandmarker:
// {}", "load EyeState: {}", "load Expression: {}" with the session error's message.
std::expected<CullModels, std::string> load_cull_models();

// Culls `rows` of the test set at `corpus_dir` under `profile` in a fresh in-memory manifest as
// engagement `engagement_id`, and gives the engagement's photo rows afterwards (ids are the rows'
// new_path). A row whose file cannot be examined is skipped with a warning on standard error.
// Errors: "open_in_memory: {}", "insert_photo '{}': {}", "update_bucket_assignment '{}': {}",
// "run_cull_pipeline_with_signal_fn: {}", "list_by_engagement: {}".
std::expected<std::vector<cache::manifest::PhotoRow>, std::string> run_corpus_pipeline(
    std::string_view engagement_id, const std::vector<CorpusRow>& rows,
    const std::filesystem::path& corpus_dir,
    const imaging::culling::scoring_profile::TomlProfileFile& profile, const CullModels& models);

}  // namespace lumivar::tools
