// The program's one window ("main"): a GTK window holding the web view that shows the embedded
// front end. It keeps the view on the app's own origin and reports files dropped on it.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/app_config.h"
#include "lib/second_instance.h"

namespace lumivar::shell {

class IpcBridge;

// Paths of one drop, in the order the drag source gave them.
using DropHandler = std::function<void(std::vector<std::filesystem::path> paths)>;

// Main (UI) thread only.
class MainWindow final : public lib::WindowControl {
 public:
  // Creates the window and its web view (not yet shown), attaches `bridge`, and loads the entry
  // page. `bridge` must outlive the window.
  MainWindow(GtkApplication* app, WebKitWebContext* context, const lib::WindowConfig& config,
             IpcBridge& bridge, DropHandler on_drop);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void present();
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer);

  GtkWindow* window_ = nullptr;     // owned by GTK (destroyed when closed)
  WebKitWebView* view_ = nullptr;   // owned by window_
  DropHandler on_drop_;
  bool drop_pending_ = false;
};

}  // namespace lumivar::shell
