// Window events as the windowed program reports them to the library, and the handler that acts
// on them: a drop of files on the window grants the first dropped path (it is recorded among the
// paths the user granted and added to the asset scope); every other event is ignored.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "lib/asset_scope.h"

namespace lumivar::lib {

struct FileDropEvent {
  std::vector<std::filesystem::path> paths;  // in the order the drag source gave them
};
struct DragEnterEvent {};
struct DragOverEvent {};
struct DragLeaveEvent {};
struct OtherWindowEvent {};

using WindowEvent = std::variant<FileDropEvent, DragEnterEvent, DragOverEvent, DragLeaveEvent, OtherWindowEvent>;

// Records one path among the granted paths and returns its canonical form, or empty when it
// cannot be resolved.
using RecordPickedPath = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

// Acts on a window event: for a file drop with at least one path, records the first path only and,
// when that yields a canonical path, allows it in `scope` (a folder with everything below it, a
// file alone). Returns the granted path, if any. Main (UI) thread only.
std::optional<std::filesystem::path> handle_window_event(const WindowEvent& event, const RecordPickedPath& record,
                                                         AssetScope& scope);

}  // namespace lumivar::lib
