// Window events as the windowed program reports them to the library, and the handler that acts
// on them: a drop of files on the window grants the first dropped path (it is recorded among the
// paths the user granted and added to the web view's asset scope); the other dropped paths and
// every other event are ignored.
#pragma once

#include <filesystem>
#include <variant>
#include <vector>

namespace lumivar::lib {

class CommandContext;

// Files released over the window. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct FileDropEvent {
  std::vector<std::filesystem::path> paths;  // in the order the drag source gave them
};
struct DragEnterEvent {};
struct DragOverEvent {};
struct DragLeaveEvent {};

using WindowEvent = std::variant<FileDropEvent, DragEnterEvent, DragOverEvent, DragLeaveEvent>;

// Acts on one window event (see above). A first path that cannot be resolved is logged and
// nothing is granted. Main (UI) thread only.
void handle_window_event(const WindowEvent& event, CommandContext& context);

}  // namespace lumivar::lib
