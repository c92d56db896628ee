/*
 * Handles a window event by acting only on file drops: it records the first dropped path, grants
 * its canonical form in the asset scope, and returns that path.
 */
#include "lib/window_event.h"

#include <fmt/format.h>

#include "lib/logging.h"

namespace lumivar::lib {

std::optional<std::filesystem::path> handle_window_event(const WindowEvent& event, const RecordPickedPath& record,
                                                         AssetScope& scope) {
  const auto* drop = std::get_if<FileDropEvent>(&event);
  if (drop == nullptr || drop->paths.empty()) return std::nullopt;
  auto canonical = record(drop->paths.front());
  if (!canonical) return std::nullopt;
  // A failed grant is only logged. The canonical path is still returned, so the caller sees the
  // drop as recorded.
  if (!scope.allow_granted(*canonical)) {
    log::warn("ipc_path", fmt::format("could not extend the asset scope: {} does not exist", canonical->string()));
  }
  return canonical;
}

}  // namespace lumivar::lib
