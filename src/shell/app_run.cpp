#include "app_run.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "cache/manifest/app_data_dir.h"
#include "desktop_plugins.h"
#include "imaging/culling/ml/ort_runtime.h"
#include "imaging/culling/ml/tier_detection.h"
#include "integrations/google_calendar/state.h"
#include "ipc_bridge.h"
#include "lib/app_config.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/command_table.h"
#include "lib/deep_link.h"
#include "lib/dispatch.h"
#include "lib/event_emitter.h"
#include "lib/logging.h"
#include "lib/second_instance.h"
#include "lib/startup_recovery.h"
#include "lib/web_asset_scope.h"
#include "lib/window_event.h"
#include "main_window.h"
#include "panic_hook/panic_hook.h"
#include "run_marker/run_marker.h"
#include "updater/updater.h"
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

// Delivers the library's events to the page once the bridge exists; before that an event fails.
// Thread-safe.
class WebViewEventEmitter final : public lib::EventEmitter {
 public:
  void attach(IpcBridge* bridge) { bridge_.store(bridge); }
  std::expected<void, std::string> emit(std::string_view name,
                                        std::string_view payload_json) override {
    IpcBridge* bridge = bridge_.load();
    if (bridge == nullptr) return std::unexpected(std::string("the web view is not ready"));
    bridge->emit_json(std::string(name), payload_json);
    return {};
  }

 private:
  std::atomic<IpcBridge*> bridge_{nullptr};
};

// Everything the running program holds; lives on `run`'s stack frame until the program ends.
// At the end `run` joins the pool first (finish_background_jobs); the other members then go in
// reverse order, the window before the bridge and the context before the state.
struct Shell {
  GtkApplication* app = nullptr;
  lib::AppConfig config;
  lib::WebAssetScope scope;
  std::unique_ptr<lib::AppState> state;
  std::unique_ptr<lib::BlockingPool> pool;
  std::shared_ptr<WebViewEventEmitter> events;
  std::unique_ptr<lib::CommandContext> context;
  std::unique_ptr<lib::CommandRegistry> commands;
  std::unique_ptr<IpcBridge> bridge;
  std::unique_ptr<MainWindow> window;
  bool window_open = false;
  // The plugins, owned by `context` as managed states so that commands reach them.
  GtkNativeDialogs* dialogs = nullptr;
  lib::Opener* opener = nullptr;
  updater::Updater* updater = nullptr;
  AppProcessControl* process = nullptr;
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
#if LUMIVAR_SHELL_TEST_HOOKS
          if (config_failure_requested_for_testing())
            throw std::runtime_error("configuration failure for a test");
#endif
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

void on_files_dropped(Shell& shell, std::vector<fs::path> paths) {
  lib::handle_window_event(lib::FileDropEvent{paths}, *shell.context);
  nlohmann::json payload = {{"paths", nlohmann::json::array()}};
  for (const auto& p : paths) payload["paths"].push_back(p.string());
  shell.bridge->emit("drag-drop", payload);
}

// The plugins, registered in this order: dialogs, opener, updater, process control. The deep-link
// plugin is the command-line handler together with the "deep_link|get_current" call.
void register_plugins(Shell& shell) {
  auto dialogs = std::make_unique<GtkNativeDialogs>();
  shell.dialogs = dialogs.get();
  shell.context->manage<lib::NativeDialogs>(std::move(dialogs));
  auto opener = std::make_unique<GioOpener>();
  shell.opener = opener.get();
  shell.context->manage<lib::Opener>(std::move(opener));
  std::error_code ec;
  auto program = fs::read_symlink("/proc/self/exe", ec);
  auto updater = std::make_unique<updater::Updater>(
      updater::UpdaterOptions{.endpoint = shell.config.updater.endpoint,
                              .public_key = shell.config.updater.public_key,
                              .current_version = shell.config.version,
                              .install_target = program},
      updater::make_https_fetch());
  shell.updater = updater.get();
  shell.context->manage<updater::Updater>(std::move(updater));
  auto process = std::make_unique<AppProcessControl>(G_APPLICATION(shell.app));
  shell.process = process.get();
  shell.context->manage<lib::ProcessControl>(std::move(process));
}

// Update calls wait on the network, so they run on the blocking pool.
void run_update_call(Shell& shell, const std::string& name, ReplyFn reply) {
  updater::Updater* updater = shell.updater;
  const bool submitted = shell.pool->submit([updater, name, reply] {
    auto failed = [&](const updater::UpdateError& e) {
      log::warn("updater", e.message());
      reply(CallReply::reject(e.message()));
    };
    if (name == "updater|check") {
      auto offered = updater->check();
      if (!offered) return failed(offered.error());
      if (!*offered) return reply(CallReply::resolve(nullptr));
      return reply(CallReply::resolve({{"version", (*offered)->version},
                                       {"notes", (*offered)->notes},
                                       {"pubDate", (*offered)->pub_date}}));
    }
    auto done = name == "updater|download"  ? updater->download()
                : name == "updater|install" ? updater->install()
                                            : updater->download_and_install();
    if (!done) return failed(done.error());
    reply(CallReply::resolve(nullptr));
  });
  if (!submitted) reply(CallReply::reject("the program is shutting down"));
}

// Named commands go to the library's dispatcher; its answer returns to the page.
void route_command(Shell& shell, const std::string& name, nlohmann::json args, ReplyFn reply) {
  lib::dispatch_command(
      *shell.commands, *shell.context, name, lib::InvokePayload::json_text(args.dump()),
      [reply = std::move(reply)](lib::CommandAnswer answer) {
        reply(CallReply{answer.kind == lib::CommandAnswer::Kind::Resolved, answer.json_value()});
      });
}

void route_framework_call(Shell& shell, const std::string& name, nlohmann::json args,
                          ReplyFn reply) {
  if (name == "app|name") return reply(CallReply::resolve(shell.config.product_name));
  if (name == "app|version") return reply(CallReply::resolve(shell.config.version));
  if (name == "deep_link|get_current") {
    if (shell.current_links.empty()) return reply(CallReply::resolve(nullptr));
    return reply(CallReply::resolve(shell.current_links));
  }
  if (name == "opener|open_url" || name == "opener|reveal_item") {
    const char* key = name == "opener|open_url" ? "url" : "path";
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
      return reply(CallReply::reject(fmt::format("missing required key {}", key)));
    }
    const auto value = args[key].get<std::string>();
    auto result = name == "opener|open_url" ? shell.opener->open_url(value)
                                            : shell.opener->reveal_item(value);
    if (!result) return reply(CallReply::reject(result.error()));
    return reply(CallReply::resolve(nullptr));
  }
  if (name == "updater|check" || name == "updater|download" || name == "updater|install" ||
      name == "updater|download_and_install") {
    return run_update_call(shell, name, std::move(reply));
  }
  if (name == "process|exit") {
    const int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                         ? args["code"].get<int>()
                         : 0;
    reply(CallReply::resolve(nullptr));
    shell.process->exit(code);
    return;
  }
  if (name == "process|restart") {
    reply(CallReply::resolve(nullptr));
    shell.process->restart();
    return;
  }
  reply(CallReply::reject(fmt::format("Command {} not found", name)));
}

uint64_t seconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// The one-time setup step, run once the application is built. Every step runs even when an
// earlier one failed; setup itself never fails.
void setup_app(Shell& shell) {
  auto app_data = shell.context->app_data_dir();
  if (!app_data) {
    log::warn(run_marker::RUN_MARKER_LOG_TARGET,
              fmt::format("run marker disabled: {}", app_data.error().message()));
  } else {
    const auto verdict =
        run_marker::check_run_marker(*app_data, shell.config.version, seconds_since_epoch(),
                                     run_marker::system_boot_time_secs());
    run_marker::log_run_verdict(verdict);
    shell.context->manage(std::make_unique<run_marker::RunMarkerState>(*app_data, verdict));
  }
  // The calendar integration keeps its accounts under the application identifier.
  shell.context->manage(std::make_unique<integrations::google_calendar::GoogleCalendarState>(
      shell.config.identifier));
  // A missing runtime is logged and start-up goes on; a cull looks for it again.
  imaging::culling::ml::ensure_onnx_runtime_at_startup();
  imaging::culling::ml::detect_hardware_tier_at_startup();
  // Setup does not wait for the recovery sweep. The context outlives it: the exit step joins the
  // pool (finish_background_jobs) before the context goes, and a cull the sweep resumes runs on
  // the same pool.
  const lib::CommandContext* context = shell.context.get();
  lib::run_detached(
      *shell.pool, [context] { lib::run_startup_recovery_sweep(*context); },
      [](std::expected<void, std::string> done) {
        if (!done) {
          log::warn("imaging::finalize", fmt::format("crash-recovery sweep did not complete: {}", done.error()));
        }
      });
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
  shell.events->attach(shell.bridge.get());
  shell.webview_sink = std::make_shared<WebViewLogSink>(*shell.bridge);
  log::add_sink(shell.webview_sink);
  shell.window = std::make_unique<MainWindow>(
      shell.app, context, shell.config.main_window, *shell.bridge,
      [&shell](std::vector<fs::path> paths) { on_files_dropped(shell, std::move(paths)); });
  g_object_unref(context);  // the view keeps its own reference
  shell.window_open = true;
  g_signal_connect(shell.window->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* closing = static_cast<Shell*>(data);
                     closing->window_open = false;
                     closing->bridge->detach();
                     closing->dialogs->set_parent(nullptr);
                   }),
                   &shell);
  shell.dialogs->set_parent(shell.window->window());
#if LUMIVAR_SHELL_TEST_HOOKS
  install_test_hook(shell.window->view(), [&shell](std::vector<fs::path> paths) {
    on_files_dropped(shell, std::move(paths));
  });
#endif
  setup_app(shell);
  shell.window->present();
}

// The exit step: runs once when the event loop has ended normally.
void on_exit(Shell& shell) {
  if (auto* marker = shell.context->managed<run_marker::RunMarkerState>()) {
    run_marker::remove_run_marker(marker->app_data_dir());
  }
}

// Joins the blocking pool before the state its jobs use goes away. The main loop keeps running
// meanwhile, so that a job waiting for the main thread (a dialog, an answer to the page) finishes.
void finish_background_jobs(Shell& shell) {
  std::atomic<bool> finished{false};
  std::thread joiner([&] {
    shell.pool.reset();
    finished.store(true);
    g_main_context_wakeup(nullptr);
  });
  while (!finished.load()) g_main_context_iteration(nullptr, TRUE);
  joiner.join();
}

// Installs the log outputs: standard output and the rotating file in the app log folder, then
// the web view (once the bridge exists).
void configure_logging() {
  auto app_data = cache::manifest::app_data_dir();
  const fs::path log_dir = app_data ? *app_data / "logs" : fs::path();
  if (auto configured = log::configure_program_logging(log_dir); !configured) {
    log::warn("lumivar_photographer",
              fmt::format("log file unavailable: {}", configured.error().message()));
  }
}

}  // namespace

int run(int argc, char** argv) {
  panic_hook::install_panic_hook();
  Shell shell;
  shell.app = gtk_application_new(LUMIVAR_APP_IDENTIFIER, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line), &shell);

  // Single instance: a later launch hands its arguments to the running instance and ends here,
  // before anything of this process's own start-up (logging, run marker) has run.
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

  shell.state = std::make_unique<lib::AppState>();
  configure_logging();
  shell.pool = std::make_unique<lib::BlockingPool>();
  shell.events = std::make_shared<WebViewEventEmitter>();
  shell.context = std::make_unique<lib::CommandContext>(*shell.state, *shell.pool, shell.events);
  shell.context->set_asset_scope(&shell.scope);

  int config_exit = 0;
  auto config = build_config_on_own_thread(config_exit);
  if (!config) return config_exit;
  shell.config = std::move(*config);
  register_plugins(shell);
  shell.commands = std::make_unique<lib::CommandRegistry>(lib::build_command_table());
  if (auto app_data = cache::manifest::app_data_dir()) {
    const auto cache = fs::path(g_get_user_cache_dir()) / shell.config.identifier;
    for (const auto& folder : lib::asset_scope_folders(shell.config, *app_data, cache)) {
      (void)shell.scope.allow_directory(folder);
    }
  }

  build_application(shell);
  g_application_run(G_APPLICATION(shell.app), argc, argv);
  on_exit(shell);
  shell.dialogs->close();
  finish_background_jobs(shell);

  log::remove_sink(shell.webview_sink);
  shell.events->attach(nullptr);
  shell.dialogs->set_parent(nullptr);
  shell.window.reset();
  const bool restart = shell.process->restart_requested();
  const int code = shell.process->exit_code();
  g_object_unref(shell.app);  // releases the instance's name on the session bus
  log::flush();
  if (restart) {
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "Error: could not restart the program\n");
    return 1;
  }
  return code;
}

}  // namespace lumivar::shell
