// open_folder: shows an allowed folder in the system's file manager. The path must pass the
// general path check; a folder is opened, anything else that passes (a file) is shown selected in
// its folder, never opened with a program or run.
#pragma once

#include <expected>
#include <filesystem>

#include "lib/command_error.h"

namespace lumivar::lib {
class CommandRegistry;
class Opener;
}  // namespace lumivar::lib

namespace lumivar::commands::open_folder {

// Opens the canonical, already checked `path` with `opener`: a folder in the file manager, any
// other item shown in its folder. Errors: file_system with the opener's text as the whole message.
std::expected<void, lib::CommandError> open_checked_path(lib::Opener& opener,
                                                         const std::filesystem::path& path);

// Registers open_folder (`path`: text); the program's opener is a managed state.
void register_open_folder_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands::open_folder
