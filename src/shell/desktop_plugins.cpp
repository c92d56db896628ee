/*
 * Implements the desktop side of the library's dialog, opener, process-control and log interfaces.
 * Each file chooser is built and run on the main thread through run_on_main, while the calling
 * thread waits on a promise for the chosen entries. close() makes later dialogs answer as
 * cancelled, and a hand-over dropped before it runs comes back as DialogClosed. The opener
 * launches URIs through GIO's default handlers and reveals items over the session bus, falling
 * back to opening the parent folder. Process control records the requested exit code or restart
 * before asking the main loop to quit, so that run can read them once the loop has ended.
 */
#include "desktop_plugins.h"

#include <cctype>
#include <future>

#include <fmt/format.h>

#include "main_thread.h"

namespace lumivar::shell {
namespace {

// A glob that matches `extension` in any ASCII letter case ("jpg" -> "*.[jJ][pP][gG]"), with
// glob characters taken literally: the filters of the platform's dialogs ignore case.
std::string extension_pattern(const std::string& extension) {
  // Example: "Jp2" gives "*.[jJ][pP]2". Letters become two-case brackets, characters without case
  // such as digits pass through, and a literal '*' becomes "[*]".
  std::string pattern = "*.";
  for (const char c : extension) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (lower != upper)
      pattern += fmt::format("[{}{}]", lower, upper);
    else if (c == '*' || c == '?' || c == '[' || c == ']')
      pattern += fmt::format("[{}]", c);
    else
      pattern += c;
  }
  return pattern;
}

// Adds the filters in the given order, with one pattern per extension, so a filter accepts a file
// that matches any of its extensions.
void add_filters(GtkFileChooser* chooser, const std::vector<lib::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
  }
}

using Choice = std::optional<std::vector<lib::ChosenEntry>>;

// Shows `chooser` modally on the main thread and returns the chosen items (nothing when
// cancelled). When the hand-over is dropped unrun (the main loop has ended), the promise it owns
// is broken and the dialog counts as closed.
lib::DialogAnswer<std::vector<lib::ChosenEntry>> run_chooser(
    const std::atomic<bool>& closed, std::function<GtkFileChooserNative*()> make) {
  // The promise is held by shared pointer so that the job queued for the main thread owns it. If
  // that job is destroyed without running, the promise is broken and get() below throws.
  auto done = std::make_shared<std::promise<Choice>>();
  auto result = done->get_future();
  run_on_main([done, make = std::move(make), &closed] {
    // Checked on the main thread just before the dialog is shown, so a dialog requested after
    // close() answers as cancelled (nullopt) instead of opening.
    if (closed.load()) {
      done->set_value(std::nullopt);
      return;
    }
    GtkFileChooserNative* chooser = make();
    Choice choice;
    // gtk_native_dialog_run blocks until the user responds. Any response other than accept leaves
    // choice disengaged, which callers read as cancelled.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      // An accepted dialog yields an engaged, possibly empty list; first() turns an empty list
      // into nothing as well.
      choice.emplace();
      GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser));
      for (GSList* f = files; f != nullptr; f = f->next) {
        GFile* file = G_FILE(f->data);
        lib::ChosenEntry entry;
        // Files with a local path are reported by path. Files without one fall back to their URI
        // in url, which is empty if GIO returns none.
        if (gchar* path = g_file_get_path(file)) {
          entry.path = std::filesystem::path(path);
          g_free(path);
        } else {
          gchar* uri = g_file_get_uri(file);
          entry.url = uri != nullptr ? uri : "";
          g_free(uri);
        }
        choice->push_back(std::move(entry));
      }
      g_slist_free_full(files, g_object_unref);
    }
    g_object_unref(chooser);
    done->set_value(std::move(choice));
  });
  // A broken promise throws future_error; it is turned into DialogClosed here instead of
  // propagating to the worker.
  try {
    return result.get();
  } catch (const std::future_error& e) {
    return std::unexpected(lib::DialogClosed{e.what()});
  }
}

// Reduces a multi-item answer to one entry. Errors pass through, and a cancel or an empty
// selection becomes nothing. Otherwise the first item is returned.
lib::DialogAnswer<lib::ChosenEntry> first(lib::DialogAnswer<std::vector<lib::ChosenEntry>> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer || (*answer)->empty()) return std::nullopt;
  return std::move((*answer)->front());
}

}  // namespace

lib::DialogAnswer<lib::ChosenEntry> GtkNativeDialogs::pick_folder(
    const std::optional<std::string>& title) {
  // A missing title gives GTK a null title. The parent is read when the dialog is built on the
  // main thread, so a set_parent call made in the meantime takes effect.
  return first(run_chooser(closed_, [this, title] {
    return gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent_.load(),
                                       GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  }));
}

lib::DialogAnswer<std::vector<lib::ChosenEntry>> GtkNativeDialogs::pick_files(
    const std::string& title, const std::vector<lib::FileFilter>& filters) {
  return run_chooser(closed_, [this, title, filters] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent_.load(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    add_filters(GTK_FILE_CHOOSER(chooser), filters);
    return chooser;
  });
}

lib::DialogAnswer<lib::ChosenEntry> GtkNativeDialogs::save_file(
    const std::string& suggested_name, const std::vector<lib::FileFilter>& filters) {
  return first(run_chooser(closed_, [this, suggested_name, filters] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, parent_.load(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    // GTK asks before overwriting an existing file. An empty suggested name leaves the name field
    // at GTK's default.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!suggested_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
    add_filters(GTK_FILE_CHOOSER(chooser), filters);
    return chooser;
  }));
}

std::expected<void, std::string> GioOpener::open_url(std::string_view url) {
  if (!lib::is_openable_url(url))
    return std::unexpected(std::string("only http, https and mailto URLs can be opened"));
  const std::string text(url);
  GError* error = nullptr;
  // GIO hands the URI to the default handler for its scheme. On failure the GError message becomes
  // the error text.
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

std::expected<void, std::string> GioOpener::open_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // Relative paths are rejected even if they exist, and a path to a file rather than a folder
  // fails the same way. ec absorbs stat errors, so such a path reads as absent.
  if (!dir.is_absolute() || !std::filesystem::is_directory(dir, ec))
    return std::unexpected(std::string("the folder does not exist"));
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, &error);
  // Either the URI conversion or the launch can fail. In both cases the URI is released (g_free
  // accepts null) and the error message is used, with a fixed text when no GError was set.
  if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    g_free(uri);
    std::string message = error != nullptr ? error->message : "the folder cannot be opened";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(message);
  }
  g_free(uri);
  return {};
}

std::expected<void, std::string> GioOpener::reveal_item(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical resolves symlinks and fails for a path that does not exist, so the item shown is the
  // real file.
  const auto canonical = std::filesystem::canonical(path, ec);
  if (!path.is_absolute() || ec) return std::unexpected(std::string("the item does not exist"));
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(canonical.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  const gchar* uris[] = {uri, nullptr};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply = nullptr;
  if (bus != nullptr) {
    // Asks the file manager service to show the single item, with an empty startup id and a 5000
    // ms timeout. On any failure reply stays null and error holds the cause when one was reported.
    reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
  }
  g_free(uri);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return {};
  }
  // The D-Bus error text is kept so that it can be returned if the fallback below also fails.
  // Errors from the fallback itself are ignored.
  std::string message = error != nullptr ? error->message : "no session bus";
  if (error != nullptr) g_error_free(error);
  // Without a file manager service, open the containing folder instead.
  gchar* folder = g_filename_to_uri(canonical.parent_path().c_str(), nullptr, nullptr);
  const bool opened =
      folder != nullptr && g_app_info_launch_default_for_uri(folder, nullptr, nullptr);
  g_free(folder);
  if (opened) return {};
  return std::unexpected(message);
}

// The code is stored before the quit is posted, so run reads it after the loop ends. The quit goes
// through the main thread because this may be called from a worker.
void AppProcessControl::exit(int code) {
  exit_code_.store(code);
  run_on_main([app = app_] { g_application_quit(app); });
}

// Only the restart flag is set; the exit code keeps whatever was stored before, 0 by default.
void AppProcessControl::restart() {
  restart_.store(true);
  run_on_main([app = app_] { g_application_quit(app); });
}

// Runs on whichever thread logs. Each record is sent with its level name, target and formatted
// line.
void WebViewLogSink::write_line(log::Level level, std::string_view target, std::string_view line) {
  bridge_.emit("log-record", {{"level", std::string(log::level_name(level))},
                              {"target", std::string(target)},
                              {"line", std::string(line)}});
}

}  // namespace lumivar::shell
