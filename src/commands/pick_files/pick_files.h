// The picker commands: the front end has no file-system access of its own, so these open the
// native folder and file dialogs and grant what the user chooses. Every chosen path that resolves
// becomes a granted path (allowed to later commands until exit) and is added to the web view's
// asset scope; pick_configured_root also remembers the folder as a trusted root of its kind
// across runs. A cancelled dialog answers null and changes nothing.
//
//   pick_folder         {title?}                 -> the folder's path as the dialog gave it, or
//   null pick_files          {title, extensions}      -> the files' paths, or null
//   pick_configured_root {kind, title?}          -> the folder's canonical path, or null
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/configured_roots/configured_roots.h"
#include "json/strict_json.h"
#include "lib/command_error.h"

namespace lumivar::lib {
class CommandContext;
class CommandRegistry;
class NativeDialogs;
}  // namespace lumivar::lib

namespace lumivar::commands::pick_files {

// Errors of all three: internal "file dialog channel closed: {}" when the dialog is never answered.
std::expected<json::OrderedJson, lib::CommandError> pick_folder(
    lib::CommandContext& context, lib::NativeDialogs& dialogs,
    const std::optional<std::string>& title);

// One filter per extension, in order, named by the extension in upper case and offering exactly
// that extension; none for an empty list. A chosen file that does not resolve is still answered.
std::expected<json::OrderedJson, lib::CommandError> pick_files(
    lib::CommandContext& context, lib::NativeDialogs& dialogs, const std::string& title,
    const std::vector<std::string>& extensions);

// Further errors: file_system "app data directory unavailable: {}" and the refusals of
// record_trusted_root ("Cannot resolve path", "Path is not a folder", "Folder name is not
// supported", "Cannot save trusted folders"), all with code file_system; nothing is granted then.
std::expected<json::OrderedJson, lib::CommandError> pick_configured_root(
    lib::CommandContext& context, lib::NativeDialogs& dialogs,
    configured_roots::ConfiguredRootKind kind, const std::optional<std::string>& title);

// Registers the three pickers; the dialogs are the program's managed NativeDialogs.
void register_pick_files_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands::pick_files
