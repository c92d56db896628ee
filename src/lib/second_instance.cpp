/*
 * Handles a relaunch inside the running instance: it logs whether the new launch carried a deep
 * link, then brings the main window forward.
 */
#include "lib/second_instance.h"

#include <fmt/format.h>

#include "lib/deep_link.h"
#include "lib/logging.h"

namespace lumivar::lib {
namespace {
constexpr std::string_view TARGET = "single_instance";
}

void handle_second_instance(WindowLookup& windows, std::span<const std::string> args,
                            std::string_view /*working_dir*/) {
  // Only the shortened form from cut_deep_link_for_log reaches the log, never the full link.
  if (const auto link = find_deep_link(args)) {
    log::info(TARGET, fmt::format("second launch handed to the running instance (deep link: {})",
                                  cut_deep_link_for_log(*link)));
  } else {
    log::info(TARGET, "second launch handed to the running instance (no deep link)");
  }
  // A missing window ends the handling after a warning, because there is nothing left to
  // unminimize, show or focus.
  WindowControl* window = windows.find_window(MAIN_WINDOW_LABEL);
  if (window == nullptr) {
    log::warn(TARGET, "main window not found; cannot focus it");
    return;
  }
  if (auto r = window->unminimize(); !r) {
    log::warn(TARGET, fmt::format("failed to unminimize main window: {}", r.error()));
  }
  if (auto r = window->show(); !r) {
    log::warn(TARGET, fmt::format("failed to show main window: {}", r.error()));
  }
  if (auto r = window->set_focus(); !r) {
    log::warn(TARGET, fmt::format("failed to focus main window: {}", r.error()));
  }
}

}  // namespace lumivar::lib
