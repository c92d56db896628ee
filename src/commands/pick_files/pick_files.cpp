/*
 * Implements the three picker commands. Each command wrapper first reads its arguments from
 * CommandArgs, then gets the managed NativeDialogs through with_dialogs and calls the matching
 * public function. That function opens the dialog, grants each chosen path through ipc_path and
 * answers the path text. A dialog that is never answered becomes an internal error through
 * channel_closed. A cancelled dialog answers JSON null, and so does a folder choice that has no
 * local path. pick_configured_root first records the folder through configured_roots, then grants
 * and answers the recorded path rather than the dialog's.
 */
#include "commands/pick_files/pick_files.h"

#include <fmt/format.h>
#include <glib.h>

#include "commands/ipc_path/ipc_path.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "lib/native_dialogs.h"

namespace lumivar::commands::pick_files {
namespace {

namespace fs = std::filesystem;
using lib::CommandError;

// The dialog layer's reason is put into the message, so the front end sees why the dialog's
// channel closed.
CommandError channel_closed(const lib::DialogClosed& closed) {
  return lib::command_error_with_message(
      lib::CommandErrorCode::Internal,
      fmt::format("file dialog channel closed: {}", closed.reason));
}

// g_utf8_strup works on the given byte length and returns a new string that must be released with
// g_free, so it is copied out before freeing. For example, "cr2" becomes "CR2", the filter's
// visible name.
std::string uppercase(const std::string& text) {
  gchar* upper = g_utf8_strup(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(upper);
  g_free(upper);
  return out;
}

// Both a failed lookup of the managed NativeDialogs (keyed by the command's name) and a failed
// body pass their error through unchanged. Callers parse their arguments before calling this, so a
// bad argument fails before any dialog lookup.
template <class Body>
lib::CommandOutcome with_dialogs(lib::CommandContext& ctx, const lib::CommandArgs& args,
                                 Body body) {
  auto dialogs = ctx.require_managed<lib::NativeDialogs>(args.command());
  if (!dialogs) return std::unexpected(dialogs.error());
  auto answer = body(**dialogs);
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

// An absent title is passed on as nullopt rather than failing; only a title of the wrong type is
// an error.
lib::CommandOutcome pick_folder_command(lib::CommandContext& ctx, const lib::CommandArgs& args) {
  auto title = args.optional_string("title");
  if (!title) return std::unexpected(title.error());
  return with_dialogs(
      ctx, args, [&](lib::NativeDialogs& dialogs) { return pick_folder(ctx, dialogs, *title); });
}

// Here the title is required, and extensions must be a list of strings; both are checked before a
// dialog opens.
lib::CommandOutcome pick_files_command(lib::CommandContext& ctx, const lib::CommandArgs& args) {
  auto title = args.string("title");
  if (!title) return std::unexpected(title.error());
  auto extensions = args.string_list("extensions");
  if (!extensions) return std::unexpected(extensions.error());
  return with_dialogs(ctx, args, [&](lib::NativeDialogs& dialogs) {
    return pick_files(ctx, dialogs, *title, *extensions);
  });
}

lib::CommandOutcome pick_configured_root_command(lib::CommandContext& ctx,
                                                 const lib::CommandArgs& args) {
  // The kind goes through a custom decoder. It must be a JSON string that
  // parse_configured_root_kind accepts, and that parser's error is wrapped in json::JsonError, the
  // error type the decoder must return.
  auto kind = args.decode<configured_roots::ConfiguredRootKind>(
      "kind",
      [](const json::Json& value)
          -> std::expected<configured_roots::ConfiguredRootKind, json::JsonError> {
        auto text = json::as_string(value);
        if (!text) return std::unexpected(text.error());
        auto parsed = configured_roots::parse_configured_root_kind(*text);
        if (!parsed) return std::unexpected(json::JsonError{parsed.error()});
        return *parsed;
      });
  if (!kind) return std::unexpected(kind.error());
  auto title = args.optional_string("title");
  if (!title) return std::unexpected(title.error());
  return with_dialogs(ctx, args, [&](lib::NativeDialogs& dialogs) {
    return pick_configured_root(ctx, dialogs, *kind, *title);
  });
}

}  // namespace

std::expected<json::OrderedJson, CommandError> pick_folder(
    lib::CommandContext& context, lib::NativeDialogs& dialogs,
    const std::optional<std::string>& title) {
  // The outer expected carries a dialog channel failure; the inner optional being empty means the
  // user cancelled.
  auto answer = dialogs.pick_folder(title);
  if (!answer) return std::unexpected(channel_closed(answer.error()));
  // A choice without a local path counts as no choice.
  if (!*answer || !(*answer)->path) return nullptr;
  const fs::path& chosen = *(*answer)->path;
  // The grant comes before the answer, so the path the front end receives is already allowed to
  // the commands it sends next.
  ipc_path::grant_picked_path(context, chosen);
  // The dialog's text, not the canonical form: a later check canonicalises it again.
  return ipc_path::path_text(chosen);
}

std::expected<json::OrderedJson, CommandError> pick_files(
    lib::CommandContext& context, lib::NativeDialogs& dialogs, const std::string& title,
    const std::vector<std::string>& extensions) {
  std::vector<lib::FileFilter> filters;
  for (const auto& extension : extensions)
    filters.push_back(lib::FileFilter{uppercase(extension), {extension}});
  auto answer = dialogs.pick_files(title, filters);
  if (!answer) return std::unexpected(channel_closed(answer.error()));
  // Only a cancelled dialog answers null. A selection in which no entry has a local path answers
  // an empty array instead.
  if (!*answer) return nullptr;
  json::OrderedJson chosen = json::OrderedJson::array();
  for (const auto& entry : **answer) {
    // Entries without a local path are skipped silently and are neither granted nor listed.
    if (!entry.path) continue;
    ipc_path::grant_picked_path(context, *entry.path);
    chosen.push_back(ipc_path::path_text(*entry.path));
  }
  return chosen;
}

std::expected<json::OrderedJson, CommandError> pick_configured_root(
    lib::CommandContext& context, lib::NativeDialogs& dialogs,
    configured_roots::ConfiguredRootKind kind, const std::optional<std::string>& title) {
  auto answer = dialogs.pick_folder(title);
  if (!answer) return std::unexpected(channel_closed(answer.error()));
  if (!*answer || !(*answer)->path) return nullptr;
  // The app data folder is looked up only after a folder was chosen, so cancelling never needs it.
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(lib::command_error_from_manifest_error(app_data.error()));
  // record_trusted_root answers the path it stored, and that path, not the dialog's, is granted
  // and answered. Its string errors become file_system errors, and nothing is granted then.
  auto recorded = configured_roots::record_trusted_root(*app_data, kind, *(*answer)->path);
  if (!recorded)
    return std::unexpected(
        lib::command_error_with_message(lib::CommandErrorCode::FileSystem, recorded.error()));
  ipc_path::grant_picked_path(context, *recorded);
  return ipc_path::path_text(*recorded);
}

// All three pickers are registered in Task mode; the scan command elsewhere uses Blocking.
void register_pick_files_commands(lib::CommandRegistry& registry) {
  registry.add("pick_folder", lib::CommandMode::Task, pick_folder_command);
  registry.add("pick_files", lib::CommandMode::Task, pick_files_command);
  registry.add("pick_configured_root", lib::CommandMode::Task, pick_configured_root_command);
}

}  // namespace lumivar::commands::pick_files
