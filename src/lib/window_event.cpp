#include "lib/window_event.h"

#include "commands/ipc_path/ipc_path.h"
#include "lib/command_context.h"

namespace lumivar::lib {

void handle_window_event(const WindowEvent& event, CommandContext& context) {
  const auto* drop = std::get_if<FileDropEvent>(&event);
  if (drop == nullptr || drop->paths.empty()) return;
  commands::ipc_path::grant_picked_path(context, drop->paths.front());
}

}  // namespace lumivar::lib
