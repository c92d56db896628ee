/*
 * Exposes model installation to the front end as three registered commands. One starts a
 * download-and-verify install of a named model, one reports whether a model's file holds its
 * pinned bytes, and one compares free space on the app data volume with what a full install needs.
 * Each reads its arguments, resolves the app data folder through the command context, and converts
 * imaging or manifest errors into command errors.
 */
#include "imaging/model_install/commands.h"

#include <sys/stat.h>

#include "imaging/finalize/model_paths.h"
#include "imaging/ingest/disk_space.h"
#include "imaging/model_install/bundled_models.h"
#include "imaging/model_install/install.h"
#include "imaging/model_install/models_folder.h"
#include "lib/dispatch.h"

namespace lumivar::imaging::model_install {
namespace {

using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutcome;

CommandOutcome start_model_install_command(CommandContext& ctx, const CommandArgs& args) {
  auto model_id = args.string("modelId");
  if (!model_id) return std::unexpected(model_id.error());
  auto url = args.string("downloadUrl");
  if (!url) return std::unexpected(url.error());
  // Progress and failure reach the front end as events; the command result itself is null on
  // success.
  if (auto installed = start_model_install(ctx, *model_id, *url); !installed)
    return std::unexpected(installed.error());
  return nullptr;
}

// True when the model's file is in the models folder with the pinned bytes; the sidecar is not
// consulted and nothing is deleted.
CommandOutcome is_model_installed(CommandContext& ctx, const CommandArgs& args) {
  auto model_id = args.string("modelId");
  if (!model_id) return std::unexpected(model_id.error());
  auto model = find_bundled_model(*model_id);
  if (!model) return std::unexpected(model.error());
  // The file name is checked before it is joined onto the models folder path.
  if (auto valid = finalize::validate_local_filename(model->local_filename); !valid)
    return std::unexpected(lib::command_error_from_imaging_error(valid.error()));
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(lib::command_error_from_manifest_error(app_data.error()));
  const auto candidate = *app_data / MODELS_DIR_NAME / model->local_filename;
  struct stat info {};
  // A missing or unreadable file answers false without hashing anything.
  if (::stat(candidate.c_str(), &info) != 0) return false;
  // A model with no pinned digest is never reported as installed.
  return !model->sha256.empty() && finalize::file_sha256_matches(candidate, model->sha256);
}

CommandOutcome check_model_install_disk_space(CommandContext& ctx, const CommandArgs&) {
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(lib::command_error_from_manifest_error(app_data.error()));
  auto volume = ingest::probe_volume(*app_data);
  if (!volume) return std::unexpected(lib::command_error_from_imaging_error(volume.error()));
  // With the built-in table: 28,326,197 + 1,073,741,824 = 1,102,068,021 bytes.
  const uint64_t required = bundled_models_total_bytes() + MODEL_INSTALL_HEADROOM_BYTES;
  json::OrderedJson answer;
  answer["mount"] = volume->mount;
  answer["requiredBytes"] = required;
  answer["availableBytes"] = volume->available_bytes;
  // ok is also true when available space exactly equals the requirement.
  answer["ok"] = volume->available_bytes >= required;
  return answer;
}

}  // namespace

void register_model_install_commands(lib::CommandRegistry& registry) {
  // The install runs as a task; the two checks run as blocking commands.
  registry.add("start_model_install", lib::CommandMode::Task, start_model_install_command);
  registry.add("is_model_installed", lib::CommandMode::Blocking, is_model_installed);
  registry.add("check_model_install_disk_space", lib::CommandMode::Blocking, check_model_install_disk_space);
}

}  // namespace lumivar::imaging::model_install
