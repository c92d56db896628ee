#include "app_run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop_plugins.h"
#include "ipc_bridge.h"
#include "lib/app_config.h"
#include "lib/asset_scope.h"
#include "lib/deep_link.h"
#include "lib/logging.h"
#include "lib/second_instance.h"
#include "lib/window_event.h"
#include "main_window.h"
#include "uri_schemes.h"
#if LUMIVAR_SHELL_TEST_HOOKS
#include "test_hook.h"
#endif

namespace lumivar::shell {
namespace {

namespace fs = std::filesystem;

// The configuration is built on a thread of its own with a generous stack, so that building it
// can never overflow the main thread's stack.
constexpr std::size_t CONFIG_THREAD_STACK_BYTES = 8 * 1024 * 1024;

// Everything the running program holds; lives on `run`'s stack frame until the program ends.
struct Shell {
  GtkApplication* app = nullptr;
  lib::AppConfig config;
  fs::path app_data;
  fs::path app_cache;
  lib::AssetScope scope;
  std::unique_ptr<IpcBridge> bridge;
  std::unique_ptr<MainWindow> window;
  bool window_open = false;
  std::unique_ptr<AppProcessControl> process;
  std::unique_ptr<GtkNativeDialogs> dialogs;
  GioOpener opener;
  std::shared_ptr<log::LineSink> stdout_sink;
  std::shared_ptr<log::LineSink> webview_sink;
  std::vector<std::string> current_links;  // the latest deep links the program was started with
};

class ShellWindows final : public lib::WindowLookup {
 public:
  explicit ShellWindows(Shell& shell) : shell_(shell) {}
  lib::WindowControl* find_window(std::string_view label) override {
    if (label != shell_.config.main_window.label || !shell_.window_open) return nullptr;
    return shell_.window.get();
  }

 private:
  Shell& shell_;
};

// Standard output of the program's log.
class StdoutSink final : public log::LineSink {
 public:
  void write_line(log::Level, std::string_view, std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

std::optional<lib::AppConfig> build_config_on_own_thread(int& exit_code) {
  struct Job {
    std::optional<lib::AppConfig> config;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK_BYTES);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->config = lib::build_app_config();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    exit_code = 101;
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.config) {
    std::fputs("creating the generated application configuration panicked\n", stderr);
    exit_code = 101;
    return std::nullopt;
  }
  return job.config;
}

std::vector<std::string> command_line_args(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

// Single instance: runs in the primary instance for its own launch and for every later launch.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const auto args = command_line_args(cmdline);
  // Deep links first reach the page (and the current-link query), then the hand-off runs.
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (lib::is_deep_link(args[i])) links.push_back(args[i]);
  }
  if (!links.empty()) {
    shell.current_links = links;
    if (shell.bridge) shell.bridge->emit("deep-link", links);
  }
  if (g_application_command_line_get_is_remote(cmdline)) {
    const char* cwd = g_application_command_line_get_cwd(cmdline);
    ShellWindows windows(shell);
    lib::handle_second_instance(windows, args, cwd != nullptr ? cwd : "");
  }
  return 0;
}

fs::path user_folder(const char* base, const std::string& identifier) { return fs::path(base) / identifier; }

// Records a path the user granted; canonical form or empty.
std::optional<fs::path> record_granted_path(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) {
    log::warn("lumivar_photographer_lib::commands::ipc_path", "ignoring picked path that could not be resolved");
    return std::nullopt;
  }
  return canonical;
}

void on_files_dropped(Shell& shell, std::vector<fs::path> paths) {
  const auto granted = lib::handle_window_event(lib::FileDropEvent{paths}, record_granted_path, shell.scope);
  nlohmann::json payload = {{"paths", nlohmann::json::array()}};
  for (const auto& p : paths) payload["paths"].push_back(p.string());
  shell.bridge->emit("drag-drop", payload);
}

// Interim command routing: answers the commands the shell knows and rejects the rest.
void route_command(Shell&, const std::string& name, nlohmann::json, ReplyFn reply) {
  if (name == "take_unclean_exit_report") {
    reply({true, nullptr});
    return;
  }
  reply({false, fmt::format("Command {} not found", name)});
}

void route_framework_call(Shell& shell, const std::string& name, nlohmann::json args, ReplyFn reply) {
  if (name == "app|name") return reply({true, shell.config.product_name});
  if (name == "app|version") return reply({true, shell.config.version});
  if (name == "deep_link|get_current") {
    if (shell.current_links.empty()) return reply({true, nullptr});
    return reply({true, shell.current_links});
  }
  if (name == "opener|open_url" || name == "opener|reveal_item") {
    const char* key = name == "opener|open_url" ? "url" : "path";
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
      return reply({false, fmt::format("missing required key {}", key)});
    }
    const auto value = args[key].get<std::string>();
    auto result = name == "opener|open_url" ? shell.opener.open_url(value) : shell.opener.reveal_item(value);
    if (!result) return reply({false, result.error()});
    return reply({true, nullptr});
  }
  if (name == "process|exit") {
    const int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                         ? args["code"].get<int>()
                         : 0;
    reply({true, nullptr});
    shell.process->exit(code);
    return;
  }
  if (name == "process|restart") {
    reply({true, nullptr});
    shell.process->restart();
    return;
  }
  reply({false, fmt::format("Command {} not found", name)});
}

// The one-time setup step, run once the application is built. Never fails.
void setup_app(Shell& shell) {
  const std::string& id = shell.config.identifier;
  shell.app_data = user_folder(g_get_user_data_dir(), id);
  shell.app_cache = user_folder(g_get_user_cache_dir(), id);
  for (const auto& folder : lib::asset_scope_folders(shell.config, shell.app_data, shell.app_cache)) {
    shell.scope.allow_directory(folder);
  }
}

// Builds the web context, the bridge and the window, and runs setup.
void build_application(Shell& shell) {
  WebKitWebContext* context = webkit_web_context_new();
  register_uri_schemes(context, shell.config.content_security_policy, shell.scope);
  shell.bridge = std::make_unique<IpcBridge>(
      [&shell](const std::string& name, nlohmann::json args, ReplyFn reply) {
        route_command(shell, name, std::move(args), std::move(reply));
      },
      [&shell](const std::string& name, nlohmann::json args, ReplyFn reply) {
        route_framework_call(shell, name, std::move(args), std::move(reply));
      });
  shell.webview_sink = std::make_shared<WebViewLogSink>(*shell.bridge);
  log::add_sink(shell.webview_sink);
  shell.window = std::make_unique<MainWindow>(shell.app, context, shell.config.main_window, *shell.bridge,
                                              [&shell](std::vector<fs::path> paths) {
                                                on_files_dropped(shell, std::move(paths));
                                              });
  g_object_unref(context);  // the view keeps its own reference
  shell.window_open = true;
  g_signal_connect(shell.window->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Shell*>(data)->window_open = false;
                   }),
                   &shell);
  shell.dialogs = std::make_unique<GtkNativeDialogs>(shell.window->window());
#if LUMIVAR_SHELL_TEST_HOOKS
  install_test_hook(shell.window->view());
#endif
  setup_app(shell);
  shell.window->present();
}

// The exit step: runs once when the event loop has ended normally.
void on_exit(Shell&) {}

}  // namespace

int run(int argc, char** argv) {
  Shell shell;
  shell.app = gtk_application_new(LUMIVAR_APP_IDENTIFIER, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line), &shell);

  // Single instance: a later launch hands its arguments to the running instance and ends here,
  // before anything of this process's own start-up has run.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    std::fprintf(stderr, "Error: %s\n", error->message);
    g_error_free(error);
    g_object_unref(shell.app);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(shell.app))) {
    const int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
    g_object_unref(shell.app);
    return status;
  }

  shell.stdout_sink = std::make_shared<StdoutSink>();
  log::add_sink(shell.stdout_sink);
  shell.process = std::make_unique<AppProcessControl>(G_APPLICATION(shell.app));

  int config_exit = 0;
  auto config = build_config_on_own_thread(config_exit);
  if (!config) return config_exit;
  shell.config = std::move(*config);

  build_application(shell);
  g_application_run(G_APPLICATION(shell.app), argc, argv);
  on_exit(shell);

  log::remove_sink(shell.webview_sink);
  shell.window.reset();
  const bool restart = shell.process->restart_requested();
  const int code = shell.process->exit_code();
  g_object_unref(shell.app);  // releases the instance's name on the session bus
  if (restart) {
    log::flush();
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "Error: could not restart the program\n");
    return 1;
  }
  return code;
}

}  // namespace lumivar::shell
