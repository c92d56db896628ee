// The hand-off of a second launch: when the program is started while it already runs, the new
// process passes its arguments to the running one and ends; the running one logs the deep link
// (cut before its query) and brings its main window to the front.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace lumivar::lib {

// The operations a second launch needs on a window. Implemented by the windowed program.
// Main (UI) thread only.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
};

// Looks windows up by label. Main (UI) thread only.
class WindowLookup {
 public:
  virtual ~WindowLookup() = default;
  // The window with `label`, or nullptr. The pointer is valid until the window closes.
  virtual WindowControl* find_window(std::string_view label) = 0;
};

// Label of the program's one window.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Runs in the running instance for each later launch: logs the launch (target "single_instance")
// and unminimizes, shows and focuses the main window, in that order; a failing step is logged and
// the next one still runs. `working_dir` is not used. Main (UI) thread only.
void handle_second_instance(WindowLookup& windows, std::span<const std::string> args,
                            std::string_view working_dir);

}  // namespace lumivar::lib
