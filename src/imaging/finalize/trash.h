// The desktop trash: moving one file there so that the user can restore it from the file
// manager. On this platform it is the freedesktop trash, reached through GIO: a file on the home
// volume goes to $XDG_DATA_HOME/Trash, one on another volume to that volume's trash folder,
// each with its ".trashinfo" record of the original path. A file the trash cannot take (a volume
// without a usable trash folder) is refused; nothing here ever deletes a file outright.
//
// Stateless; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace lumivar::imaging::finalize {

// Moves the file (or link) at `path` to the trash. Errors: the trash's own text, such as
// "Unable to find or create trash directory for /media/card/a.jpg".
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace lumivar::imaging::finalize
