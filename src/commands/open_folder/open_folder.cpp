/*
 * open_folder_command reads `path`, fetches the managed Opener, checks the text with
 * ipc_path::ensure_path_allowed and hands the canonical result to open_checked_path.
 * open_checked_path then chooses between opening a folder and revealing an item. Each step's error
 * is returned unchanged, and success answers null.
 */
#include "commands/open_folder/open_folder.h"

#include "commands/ipc_path/ipc_path.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "lib/opener.h"

namespace lumivar::commands::open_folder {
namespace {

lib::CommandOutcome open_folder_command(lib::CommandContext& ctx, const lib::CommandArgs& args) {
  auto text = args.string("path");
  if (!text) return std::unexpected(text.error());
  // The opener is looked up before the path is checked, so a missing opener is reported even for a
  // path that would have been refused.
  auto opener = ctx.require_managed<lib::Opener>(args.command());
  if (!opener) return std::unexpected(opener.error());
  auto checked = ipc_path::ensure_path_allowed(ctx, *text);
  if (!checked) return std::unexpected(checked.error());
  if (auto opened = open_checked_path(**opener, *checked); !opened)
    return std::unexpected(opened.error());
  return nullptr;
}

}  // namespace

std::expected<void, lib::CommandError> open_checked_path(lib::Opener& opener,
                                                         const std::filesystem::path& path) {
  std::error_code ec;
  // When is_directory fails it leaves `ec` set and yields false, so the path goes to reveal_item
  // rather than failing here.
  const auto opened = std::filesystem::is_directory(path, ec) ? opener.open_directory(path)
                                                              : opener.reveal_item(path);
  if (!opened)
    return std::unexpected(
        lib::command_error_with_message(lib::CommandErrorCode::FileSystem, opened.error()));
  return {};
}

void register_open_folder_commands(lib::CommandRegistry& registry) {
  registry.add("open_folder", lib::CommandMode::Blocking, open_folder_command);
}

}  // namespace lumivar::commands::open_folder
