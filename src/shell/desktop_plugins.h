// The desktop side of the library's plugin interfaces: GTK file choosers, the GIO opener and the
// file manager's D-Bus interface, process control over the GTK application, and the log output
// that forwards records to the page.
#pragma once

#include <atomic>
#include <memory>

#include <gtk/gtk.h>

#include "ipc_bridge.h"
#include "lib/logging.h"
#include "lib/native_dialogs.h"
#include "lib/opener.h"
#include "lib/process_control.h"

namespace lumivar::shell {

// Runs each dialog on the main thread and blocks the calling (worker) thread until it closes.
// Thread-safe; never call from the main thread.
class GtkNativeDialogs final : public lib::NativeDialogs {
 public:
  // `parent` (may be null) is the window the dialogs belong to; it must outlive this object or be
  // replaced (set_parent) before it goes.
  explicit GtkNativeDialogs(GtkWindow* parent = nullptr) : parent_(parent) {}
  void set_parent(GtkWindow* parent) { parent_.store(parent); }
  // From now on every dialog is answered as cancelled without being shown (the program is ending).
  void close() { closed_.store(true); }
  lib::DialogAnswer<lib::ChosenEntry> pick_folder(const std::optional<std::string>& title) override;
  lib::DialogAnswer<std::vector<lib::ChosenEntry>> pick_files(
      const std::string& title, const std::vector<lib::FileFilter>& filters) override;
  lib::DialogAnswer<lib::ChosenEntry> save_file(
      const std::string& suggested_name, const std::vector<lib::FileFilter>& filters) override;

 private:
  std::atomic<GtkWindow*> parent_;
  std::atomic<bool> closed_{false};
};

// Thread-safe.
class GioOpener final : public lib::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_directory(const std::filesystem::path& dir) override;
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override;
};

// Ends the GTK application's event loop; `run` then exits or starts the program again.
// Thread-safe.
class AppProcessControl final : public lib::ProcessControl {
 public:
  explicit AppProcessControl(GApplication* app) : app_(app) {}
  void exit(int code) override;
  void restart() override;
  int exit_code() const { return exit_code_.load(); }
  bool restart_requested() const { return restart_.load(); }

 private:
  GApplication* app_;  // owned by run
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
};

// Forwards every log record to the page as the event "log-record" {level, target, line}.
// Thread-safe.
class WebViewLogSink final : public log::LineSink {
 public:
  explicit WebViewLogSink(IpcBridge& bridge) : bridge_(bridge) {}
  void write_line(log::Level level, std::string_view target, std::string_view line) override;

 private:
  IpcBridge& bridge_;
};

}  // namespace lumivar::shell
