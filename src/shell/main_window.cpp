/*
 * Builds the program's single window: a sized, centred GTK window holding a web view that uses the
 * given web context, with its own content manager wired to the IPC bridge, then loads the entry
 * page from APP_ORIGIN. A policy handler blocks new windows. Two drag signals cooperate through
 * drop_pending_: the drop handler claims drops that offer a URI list and requests their data, and
 * the data handler turns those URIs into local paths for on_drop_.
 */
#include "main_window.h"

#include <string>
#include <string_view>

#include "ipc_bridge.h"
#include "uri_schemes.h"

namespace lumivar::shell {
MainWindow::MainWindow(GtkApplication* app, WebKitWebContext* context, const lib::WindowConfig& config,
                       IpcBridge& bridge, DropHandler on_drop)
    : on_drop_(std::move(on_drop)) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_widget_set_name(GTK_WIDGET(window_), config.label.c_str());
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width_px, config.height_px);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width_px;
  geometry.min_height = config.min_height_px;
  // The GDK_HINT_MIN_SIZE mask makes GTK read only the minimum size from the geometry.
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view keeps its own reference
  // The bridge attaches before the load below, so its script and channel are in place for the
  // entry page.
  bridge.attach(content, view_);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  const std::string entry = std::string(APP_ORIGIN) + "/" + config.entry_page;
  webkit_web_view_load_uri(view_, entry.c_str());
}

void MainWindow::present() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

std::expected<void, std::string> MainWindow::unminimize() {
  gtk_window_deiconify(window_);
  return {};
}

std::expected<void, std::string> MainWindow::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  return {};
}

std::expected<void, std::string> MainWindow::set_focus() {
  gtk_window_present(window_);
  return {};
}

// Pages cannot open further windows; the app has exactly one.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves every other decision type to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean MainWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                  gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  // When the view accepts none of the offered targets, the drop is left to default handling.
  if (gtk_drag_dest_find_target(widget, context, nullptr) == GDK_NONE) return FALSE;
  bool has_uris = false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) has_uris = true;
  }
  if (!has_uris) return FALSE;  // text and other drops go to the page as usual
  // Set before the data request so on_drag_data can tell this drop's data from data WebKit
  // requests itself.
  w->drop_pending_ = true;
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;
}

void MainWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                              guint, guint time, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (!w->drop_pending_) return;  // data WebKit asked for during a drag over the page
  w->drop_pending_ = false;
  // Stopping the emission keeps WebKit's own handler from also receiving the file list.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::filesystem::path> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      // URIs that are not local file URIs give null and are skipped, so the handler may get fewer
      // paths than were dropped, or none.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // Ends the drag as a success, without asking the source to delete its data.
  gtk_drag_finish(context, TRUE, FALSE, time);
  if (w->on_drop_) w->on_drop_(std::move(paths));
}

}  // namespace lumivar::shell
