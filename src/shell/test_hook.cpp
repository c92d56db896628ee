/*
 * Test driver. install_test_hook reads a script named by LUMIVAR_TEST_SCRIPT and evaluates it in
 * the page after the view's first finished load. The script answers through the "lumivarTest"
 * reply channel with JSON messages carrying an op and a name: "write" saves text into the output
 * folder, and "snapshot" captures the visible view as a PNG and replies when the capture
 * completes. A heap TestHook, shared by both handlers, holds the script, the output folder, the
 * view and the flag that limits the script to one run.
 */
#include "test_hook.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace lumivar::shell {
namespace {

struct TestHook {
  std::string script;
  std::filesystem::path output;
  WebKitWebView* view = nullptr;  // owned by the window
  bool ran = false;
};

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void reply_text(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

// Output files are plain names inside the output folder.
std::optional<std::filesystem::path> output_path(const TestHook& hook, const std::string& name) {
  // Empty names, names with a slash, "." and ".." are refused, so each file lands directly in the
  // output folder: "log.txt" passes, "a/b" does not.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  return hook.output / name;
}

struct SnapshotRequest {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::filesystem::path path;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<SnapshotRequest*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The page gets "ok", or a string starting with "error: " when the capture or the PNG write
  // fails.
  std::string answer = "ok";
  if (surface == nullptr) {
    answer = std::string("error: ") + error->message;
    g_error_free(error);
  } else {
    if (cairo_surface_write_to_png(surface, req->path.c_str()) != CAIRO_STATUS_SUCCESS) answer = "error: write";
    cairo_surface_destroy(surface);
  }
  JSCValue* value = jsc_value_new_string(req->context, answer.c_str());
  webkit_script_message_reply_return_value(req->reply, value);
  g_object_unref(value);
  // Releases the references taken when the request was made; the request ends here in both
  // outcomes.
  webkit_script_message_reply_unref(req->reply);
  g_object_unref(req->context);
  delete req;
}

gboolean on_test_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* hook = static_cast<TestHook*>(data);
  char* raw = jsc_value_to_string(value);
  const auto message = nlohmann::json::parse(raw, nullptr, false);
  g_free(raw);
  // A message that is not a JSON object gets an empty op and name, and the empty name is refused
  // before op is checked.
  const std::string op = message.is_object() ? message.value("op", "") : "";
  const auto path = output_path(*hook, message.is_object() ? message.value("name", "") : "");
  if (!path) {
    reply_text(reply, value, "error: bad name");
    return TRUE;
  }
  if (op == "write") {
    // The folder is created on demand, for both operations.
    std::filesystem::create_directories(hook->output);
    std::ofstream(*path, std::ios::binary) << message.value("text", "");
    reply_text(reply, value, "ok");
  } else if (op == "snapshot") {
    std::filesystem::create_directories(hook->output);
    // The reply and context are referenced so they stay alive until on_snapshot answers, after
    // this handler returns.
    auto* req = new SnapshotRequest{webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), *path};
    webkit_web_view_get_snapshot(hook->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                                 req);
  } else {
    reply_text(reply, value, "error: unknown op");
  }
  return TRUE;
}

}  // namespace

void install_test_hook(WebKitWebView* view) {
  const char* script_path = std::getenv("LUMIVAR_TEST_SCRIPT");
  // An unset or empty variable leaves the view untouched.
  if (script_path == nullptr || *script_path == '\0') return;
  auto script = read_text(script_path);
  if (!script) {
    g_printerr("test hook: cannot read %s\n", script_path);
    return;
  }
  const char* output = std::getenv("LUMIVAR_TEST_OUTPUT");
  // Without LUMIVAR_TEST_OUTPUT, files go into the current directory.
  auto* hook = new TestHook{std::move(*script), output != nullptr ? output : ".", view, false};  // lives with the view
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(manager, "script-message-with-reply-received::lumivarTest", G_CALLBACK(on_test_message), hook);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "lumivarTest", nullptr);
  // An unreadable frame script is skipped without a message; a readable one runs in every frame at
  // document end.
  if (const char* frame_path = std::getenv("LUMIVAR_TEST_FRAME_SCRIPT")) {
    if (auto frame_script = read_text(frame_path)) {
      WebKitUserScript* s = webkit_user_script_new(frame_script->c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, s);
      webkit_user_script_unref(s);
    }
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     auto* h = static_cast<TestHook*>(data);
                     // Only the first finished load runs the script; later loads, reloads
                     // included, do not.
                     if (event != WEBKIT_LOAD_FINISHED || h->ran) return;
                     h->ran = true;
                     webkit_web_view_evaluate_javascript(v, h->script.c_str(), -1, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr);
                   }),
                   hook);
}

}  // namespace lumivar::shell
