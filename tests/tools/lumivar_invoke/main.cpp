// lumivar_invoke: runs named commands through the program's dispatcher against a given app data
// folder, for end-to-end tests. `lumivar_invoke --help` describes the options and the script
// format (kHelp below).
//
// Like the program, it performs the run-marker step of start-up before any command (so
// take_unclean_exit_report sees the verdict on the marker found in DIR) and the normal exit's
// removal of the marker at the end. Before it exits it waits for every step and every background
// job that the steps, the commands or the recovery sweep started (a resumed cull runs to its end).
// The log goes to the log file of the app data folder, as in the program.
//
// A test seam of the driver is one entry of driver_options(): its option name, help text and
// what it sets up, either before the context exists (a library *_for_testing call) or on the
// context (a managed state).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"
#include "commands/scripted_dialogs.h"
#include "http_client/loopback.h"
#include "imaging/ingest/session_windows.h"
#include "imaging/publish/s3_upload.h"
#include "integrations/google_calendar/loopback_fakes_for_testing.h"
#include "integrations/google_calendar/memory_secret_store.h"
#include "integrations/google_calendar/secret_service_store.h"
#include "integrations/google_calendar/state.h"
#include "json/strict_json.h"
#include "lib/command_table.h"
#include "lib/logging.h"
#include "lib/opener.h"
#include "lib/startup_recovery.h"
#include "run_marker/run_marker.h"

namespace {

using namespace lumivar;

constexpr std::string_view kHelp = R"(usage:
  lumivar_invoke --app-data DIR [OPTIONS] COMMAND ['JSON-ARGS']
  lumivar_invoke --app-data DIR [OPTIONS] --script FILE
  lumivar_invoke --app-data DIR [OPTIONS] --recovery-sweep

One command: prints the answer on stdout (the JSON result, the CommandError JSON, or the plain
rejection text); each event goes to stderr as one line {"event":NAME,"payload":...}. Exit status:
0 resolved, 1 command error, 2 rejected invocation or bad usage.

Script (--script FILE, "-" for standard input): runs several commands in one process. One step
per line, "WHEN COMMAND [JSON-ARGS]"; blank lines and lines starting with "#" are skipped.
WHEN is either
  MS             a whole number of milliseconds after the script starts; steps at the same time
                 start in file order
  after:EVENT    right after the first EVENT event (such as after:ingest-progress) that is sent
                 once the script has started, on the thread that sent it, before that thread
                 goes on (a synchronous command is answered before the sender resumes)
A step is dispatched at its time without waiting for earlier answers, so a cancel reaches a
running ingest. Everything is printed on stdout in the order it happens, one JSON line each:
  {"event":NAME,"payload":...}
  {"step":N,"command":NAME,"answer":"resolved"|"error"|"rejected","value":...}
(N counts steps in file order from 1; a rejection's value is its text as a JSON string), and at
the end {"step":N,"command":NAME,"answer":"not-run"} for each step whose event never came.
Exit status: the highest of the steps' statuses (not-run counts as 2); 2 for a bad script.
Example, an ingest and a cancel 200 ms later:
  0 ingest_from_sd_card {"engagementId":"e1","sourcePath":"/media/card","stagingRoot":"/s","authToken":"t"}
  200 cancel_upload {"engagementId":"e1"}
(with "after:ingest-progress" in place of 200 the cancel surely finds the ingest running).

Before it exits, the driver waits for the answer of every step, timed or started by an event,
and for every background job that the commands or the sweep started, such as a resumed cull,
while events may still start steps; a step whose event comes after that is not run.

The program's log goes to the file lumivar-photographer.log in DIR/logs of --app-data DIR, as the
program writes it in its app data folder, or in the folder --log-dir names.

--recovery-sweep runs the start-up recovery sweep to its end (the culls it resumes keep running)
before the command or script, or on its own.

Dialogs are scripted: each --dialog gives the answer of the next dialog a command opens, as
JSON: null (cancelled), a path, or an array of paths; a dialog without an answer counts as
closed. The opener opens nothing: each request is printed where the events go, as one line
{"opener":"open_directory"|"reveal_item"|"open_url","target":...}.

options:
)";

// ---- what the options set up ----------------------------------------------------------------

struct DriverSetup {
  std::filesystem::path app_data;
  // Answers the scripted dialogs give, in order.
  std::unique_ptr<testing::ScriptedDialogs> dialogs = std::make_unique<testing::ScriptedDialogs>();
  std::optional<std::string> script_path;
  bool recovery_sweep = false;
  // The calendar accounts live in the desktop keyring (the Secret Service of the session bus), as
  // in the program; otherwise in an empty in-memory store.
  bool keyring = false;
  // Each thread that sends this event blocks for good right after it has been printed, so that a
  // test can kill the process at a known point.
  std::optional<std::string> hold_after_event;
  // The folder of the log file; default: the app data folder's "logs".
  std::optional<std::filesystem::path> log_dir;
  // Once the command or the script is done, the process goes on (an inbox watcher keeps working and
  // its events are printed) until it is killed.
  bool keep_running = false;
  // Run once the context exists, before any command; an error text ends the run (status 2).
  std::vector<std::function<std::optional<std::string>(lib::CommandContext&)>> context_hooks;
};

// The store the program keeps its calendar accounts in: the session's Secret Service keyring,
// under the application identifier.
std::shared_ptr<integrations::google_calendar::SecretStore> keyring_store() {
  return std::make_shared<integrations::google_calendar::SecretServiceStore>(LUMIVAR_APP_IDENTIFIER);
}

struct DriverOption {
  std::string_view name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  // Applies the option; an error text refuses the invocation.
  std::function<std::optional<std::string>(DriverSetup&, const std::string& value)> apply;
};

// Every option of the driver. A new option or test seam is one more entry.
const std::vector<DriverOption>& driver_options() {
  static const std::vector<DriverOption> options = {
      {"--app-data", "DIR", "the app data folder (absolute); required",
       [](DriverSetup& setup, const std::string& value) -> std::optional<std::string> {
         setup.app_data = value;
         if (!setup.app_data.is_absolute()) return "--app-data needs an absolute path";
         return std::nullopt;
       }},
      {"--log-dir", "DIR",
       "writes the log file to DIR (absolute) in place of the app data folder's logs",
       [](DriverSetup& setup, const std::string& value) -> std::optional<std::string> {
         setup.log_dir = value;
         if (!setup.log_dir->is_absolute()) return "--log-dir needs an absolute path";
         return std::nullopt;
       }},
      {"--script", "FILE", "runs the steps of FILE (\"-\": standard input) instead of one command",
       [](DriverSetup& setup, const std::string& value) -> std::optional<std::string> {
         setup.script_path = value;
         return std::nullopt;
       }},
      {"--recovery-sweep", "", "runs the start-up recovery sweep first",
       [](DriverSetup& setup, const std::string&) -> std::optional<std::string> {
         setup.recovery_sweep = true;
         return std::nullopt;
       }},
      {"--platform-api-base", "URL",
       "sends the platform API requests to URL, an http(s) URL of 127.0.0.1, [::1] or localhost "
       "with a port",
       [](DriverSetup&, const std::string& value) -> std::optional<std::string> {
         auto admitted = http_client::admit_loopback_test_url(value);
         if (!admitted)
           return fmt::format("--platform-api-base {} is not a loopback URL with a port", value);
         imaging::ingest::set_platform_api_base_for_testing(*admitted);
         return std::nullopt;
       }},
      {"--loopback-object-storage", "",
       "lets the gallery upload send to presigned URLs of 127.0.0.1, [::1] or localhost (a local "
       "S3 server)",
       [](DriverSetup&, const std::string&) -> std::optional<std::string> {
         imaging::publish::allow_loopback_upload_urls_for_testing(true);
         return std::nullopt;
       }},
      {"--dialog", "ANSWER",
       "answers the next dialog: null, a path or an array of paths as JSON (repeatable)",
       [](DriverSetup& setup, const std::string& value) -> std::optional<std::string> {
         auto answer = json::parse_strict(value);
         if (!answer) return fmt::format("--dialog {}: {}", value, answer.error().message);
         if (answer->is_null()) {
           setup.dialogs->cancel();
           return std::nullopt;
         }
         const json::Json paths = answer->is_array() ? *answer : json::Json::array({*answer});
         std::vector<lib::ChosenEntry> entries;
         for (const auto& path : paths) {
           if (!path.is_string())
             return fmt::format("--dialog {}: expected null, a path or paths", value);
           entries.push_back(lib::ChosenEntry{std::filesystem::path(path.get<std::string>()), ""});
         }
         setup.dialogs->answer(std::move(entries));
         return std::nullopt;
       }},
      {"--google-endpoints", "AUTH,TOKEN,API,REVOKE",
       "calendar commands talk to loopback fakes of Google; the consent page is \"opened\" by "
       "fetching it",
       [](DriverSetup& setup, const std::string& value) -> std::optional<std::string> {
         setup.context_hooks.push_back([value, &setup](lib::CommandContext& context) -> std::optional<std::string> {
           auto installed = integrations::google_calendar::install_google_calendar_fakes_for_testing(
               context, value, setup.keyring ? keyring_store() : nullptr);
           if (!installed) return installed.error();
           return std::nullopt;
         });
         return std::nullopt;
       }},
      {"--keyring", "",
       "keeps calendar accounts in the session's Secret Service keyring, as the program does, in "
       "place of an empty in-memory store",
       [](DriverSetup& setup, const std::string&) -> std::optional<std::string> {
         setup.keyring = true;
         return std::nullopt;
       }},
      {"--hold-after-event", "EVENT",
       "blocks each thread that sends EVENT for good once it is printed",
       [](DriverSetup& setup, const std::string& value) -> std::optional<std::string> {
         setup.hold_after_event = value;
         return std::nullopt;
       }},
      {"--keep-running", "",
       "once the command or script is done, goes on running (a started inbox watcher keeps "
       "working, its events printed) until killed",
       [](DriverSetup& setup, const std::string&) -> std::optional<std::string> {
         setup.keep_running = true;
         return std::nullopt;
       }},
  };
  return options;
}

void print_help(FILE* stream) {
  std::fwrite(kHelp.data(), 1, kHelp.size(), stream);
  for (const DriverOption& option : driver_options()) {
    const std::string head =
        option.value_name.empty() ? std::string(option.name) : fmt::format("{} {}", option.name, option.value_name);
    std::fputs(fmt::format("  {:<26} {}\n", head, option.help).c_str(), stream);
  }
}

// Bad usage: the problem and the help on stderr, exit status 2.
int usage(std::string_view problem) {
  std::fputs(fmt::format("lumivar_invoke: {}\n", problem).c_str(), stderr);
  print_help(stderr);
  return 2;
}

// ---- output and events ----------------------------------------------------------------------

// Where answers and events go: in script mode both on stdout, so that one stream keeps their
// order; otherwise answers on stdout and events on stderr.
// Thread-safe.
class DriverOutput {
 public:
  explicit DriverOutput(bool events_on_stdout) : events_on_stdout_(events_on_stdout) {}

  void answer_line(const std::string& text) { write(stdout, text); }
  void event_line(const std::string& text) { write(events_on_stdout_ ? stdout : stderr, text); }

 private:
  void write(FILE* stream, const std::string& text) {
    std::scoped_lock lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  }

  const bool events_on_stdout_;
  std::mutex mutex_;
};

// Prints every event as one JSON line, then lets the script fire the steps waiting for it, then
// holds the thread when asked to.
// Thread-safe (the hook is set before the first command).
class DriverEventEmitter final : public lib::EventEmitter {
 public:
  DriverEventEmitter(DriverOutput& output, std::optional<std::string> hold_after_event)
      : output_(output), hold_after_event_(std::move(hold_after_event)) {}

  void set_event_hook(std::function<void(std::string_view)> hook) { hook_ = std::move(hook); }

  std::expected<void, std::string> emit(std::string_view name, std::string_view payload_json) override {
    output_.event_line("{\"event\":" + json::dump_compact(json::OrderedJson(std::string(name))) +
                       ",\"payload\":" + std::string(payload_json) + "}");
    if (hook_) hook_(name);
    if (hold_after_event_ && name == *hold_after_event_) {
      for (;;) ::pause();
    }
    return {};
  }

 private:
  DriverOutput& output_;
  const std::optional<std::string> hold_after_event_;
  std::function<void(std::string_view)> hook_;
};

std::string_view answer_name(lib::CommandAnswer::Kind kind) {
  switch (kind) {
    case lib::CommandAnswer::Kind::Resolved:
      return "resolved";
    case lib::CommandAnswer::Kind::RejectedWithError:
      return "error";
    case lib::CommandAnswer::Kind::RejectedWithText:
      return "rejected";
  }
  return "rejected";
}

// Prints what it is asked to open where the events go, and opens nothing.
// Thread-safe.
class DriverOpener final : public lib::Opener {
 public:
  explicit DriverOpener(DriverOutput& output) : output_(output) {}

  std::expected<void, std::string> open_url(std::string_view url) override { return report("open_url", url); }
  std::expected<void, std::string> open_directory(const std::filesystem::path& dir) override {
    return report("open_directory", dir.string());
  }
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override {
    return report("reveal_item", path.string());
  }

 private:
  std::expected<void, std::string> report(std::string_view what, std::string_view target) {
    json::OrderedJson line = json::OrderedJson::object();
    line["opener"] = what;
    line["target"] = target;
    output_.event_line(json::dump_compact(line));
    return {};
  }

  DriverOutput& output_;
};

int exit_status(lib::CommandAnswer::Kind kind) {
  switch (kind) {
    case lib::CommandAnswer::Kind::Resolved:
      return 0;
    case lib::CommandAnswer::Kind::RejectedWithError:
      return 1;
    case lib::CommandAnswer::Kind::RejectedWithText:
      return 2;
  }
  return 2;
}

// ---- scripts --------------------------------------------------------------------------------

struct ScriptStep {
  size_t number = 0;                       // 1-based, in file order
  std::optional<std::chrono::milliseconds> at;  // time after the start, or
  std::string after_event;                 // the event that starts it
  std::string command;
  std::string args = "{}";
};

std::expected<std::vector<ScriptStep>, std::string> parse_script(const std::string& text) {
  std::vector<ScriptStep> steps;
  std::istringstream lines(text);
  std::string line;
  for (size_t line_number = 1; std::getline(lines, line); ++line_number) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line.substr(first));
    std::string when;
    ScriptStep step;
    fields >> when >> step.command;
    if (step.command.empty()) return std::unexpected(fmt::format("script line {}: expected WHEN COMMAND", line_number));
    std::string rest((std::istreambuf_iterator<char>(fields)), std::istreambuf_iterator<char>());
    const auto args_begin = rest.find_first_not_of(" \t");
    const auto args_end = rest.find_last_not_of(" \t\r");
    if (args_begin != std::string::npos) step.args = rest.substr(args_begin, args_end - args_begin + 1);
    if (when.starts_with("after:") && when.size() > 6) {
      step.after_event = when.substr(6);
    } else {
      uint64_t ms = 0;
      const auto [end, ec] = std::from_chars(when.data(), when.data() + when.size(), ms);
      if (ec != std::errc() || end != when.data() + when.size() || ms > 86'400'000) {
        return std::unexpected(fmt::format("script line {}: WHEN must be milliseconds or after:EVENT", line_number));
      }
      step.at = std::chrono::milliseconds(ms);
    }
    step.number = steps.size() + 1;
    steps.push_back(std::move(step));
  }
  if (steps.empty()) return std::unexpected("script has no steps");
  return steps;
}

// One run of a script: dispatches the timed steps from the calling thread at their times and the
// event steps from the emitting threads, and collects the answers.
// Thread-safe.
class ScriptRun {
 public:
  ScriptRun(std::vector<ScriptStep> steps, const lib::CommandRegistry& registry, lib::CommandContext& context,
            DriverOutput& output)
      : steps_(std::move(steps)), registry_(registry), context_(context), output_(output),
        fired_(steps_.size(), false) {}

  // Called by the emitter for every event once the script has started.
  void on_event(std::string_view name) {
    std::vector<size_t> due;
    {
      std::scoped_lock lock(mutex_);
      if (!started_) return;
      for (size_t i = 0; i < steps_.size(); ++i) {
        if (!fired_[i] && !steps_[i].at && steps_[i].after_event == name) {
          fired_[i] = true;
          ++dispatched_;
          due.push_back(i);
        }
      }
    }
    for (size_t i : due) dispatch(i);
  }

  // Dispatches the timed steps at their times.
  void run_timed_steps() {
    std::vector<size_t> timed;
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].at) timed.push_back(i);
    }
    std::stable_sort(timed.begin(), timed.end(), [&](size_t a, size_t b) { return *steps_[a].at < *steps_[b].at; });
    const auto start = std::chrono::steady_clock::now();
    {
      std::scoped_lock lock(mutex_);
      started_ = true;
    }
    for (size_t i : timed) {
      std::this_thread::sleep_until(start + *steps_[i].at);
      {
        std::scoped_lock lock(mutex_);
        fired_[i] = true;
        ++dispatched_;
      }
      dispatch(i);
    }
  }

  // Waits until every step dispatched so far is answered and every job the steps started has
  // ended, then lets no further event start a step: an event-started step may come after the
  // last timed one, and its jobs may start more steps. A step whose event comes later does not run.
  void settle(lib::BlockingPool& pool) {
    for (;;) {
      size_t dispatched = 0;
      {
        std::unique_lock lock(mutex_);
        answered_cv_.wait(lock, [&] { return answered_ == dispatched_; });
        dispatched = dispatched_;
      }
      pool.wait_until_idle();
      std::scoped_lock lock(mutex_);
      if (dispatched_ == dispatched && answered_ == dispatched_) {
        started_ = false;
        return;
      }
    }
  }

  // Prints the steps that never ran; the script's exit status.
  int finish() {
    std::scoped_lock lock(mutex_);
    started_ = false;
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (fired_[i]) continue;
      output_.answer_line(fmt::format("{{\"step\":{},\"command\":{},\"answer\":\"not-run\"}}", steps_[i].number,
                                      json::dump_compact(json::OrderedJson(steps_[i].command))));
      status_ = 2;
    }
    return status_;
  }

 private:
  void dispatch(size_t i) {
    const ScriptStep& step = steps_[i];
    lib::dispatch_command(registry_, context_, step.command, lib::InvokePayload::json_text(step.args),
                          [this, &step](lib::CommandAnswer answer) {
                            output_.answer_line(fmt::format(
                                "{{\"step\":{},\"command\":{},\"answer\":\"{}\",\"value\":{}}}", step.number,
                                json::dump_compact(json::OrderedJson(step.command)),
                                answer_name(answer.kind), answer.json_value()));
                            std::scoped_lock lock(mutex_);
                            status_ = std::max(status_, exit_status(answer.kind));
                            ++answered_;
                            answered_cv_.notify_all();
                          });
  }

  // const after construction
  const std::vector<ScriptStep> steps_;
  const lib::CommandRegistry& registry_;
  lib::CommandContext& context_;
  DriverOutput& output_;

  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable answered_cv_;
  std::vector<bool> fired_;
  bool started_ = false;
  size_t dispatched_ = 0;
  size_t answered_ = 0;
  int status_ = 0;
};

// ---- the run --------------------------------------------------------------------------------

std::expected<std::string, std::string> read_script(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read script {}", path));
    text << in.rdbuf();
  }
  return text.str();
}

int run(DriverSetup& setup, const std::optional<std::string>& command, const std::string& args) {
  std::optional<std::vector<ScriptStep>> steps;
  if (setup.script_path) {
    auto text = read_script(*setup.script_path);
    if (!text) return usage(text.error());
    auto parsed = parse_script(*text);
    if (!parsed) return usage(parsed.error());
    steps = std::move(*parsed);
  }

  // The log file as the program writes it; standard output carries the answers.
  const auto log_dir = setup.log_dir.value_or(setup.app_data / "logs");
  if (auto logging = log::configure_program_logging(log_dir, log::ConsoleOutput::Off); !logging) {
    std::fprintf(stderr, "lumivar_invoke: log file unavailable: %s\n", logging.error().message().c_str());
  }

  DriverOutput output(steps.has_value());
  auto events = std::make_shared<DriverEventEmitter>(output, setup.hold_after_event);
  lib::AppState state;
  // Joined (every background job ended) before the context goes.
  auto pool = std::make_unique<lib::BlockingPool>();
  lib::CommandContext context(state, *pool, events, setup.app_data);

  const uint64_t now_secs = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()));
  const auto verdict = run_marker::check_run_marker(setup.app_data, LUMIVAR_INVOKE_APP_VERSION, now_secs,
                                                    run_marker::system_boot_time_secs());
  context.manage(std::make_unique<run_marker::RunMarkerState>(setup.app_data, verdict));
  // The calendar state over the keyring the program uses, or over an empty in-memory credential
  // store where no Google account is connected.
  context.manage(std::make_unique<integrations::google_calendar::GoogleCalendarState>(
      setup.keyring ? keyring_store()
                    : std::make_shared<integrations::google_calendar::InMemorySecretStore>(),
      integrations::google_calendar::GoogleCalendarSettings{}));
  context.manage<lib::NativeDialogs>(std::move(setup.dialogs));
  context.manage<lib::Opener>(std::make_unique<DriverOpener>(output));
  for (const auto& hook : setup.context_hooks) {
    if (auto refused = hook(context)) {
      std::fprintf(stderr, "%s\n", refused->c_str());
      pool.reset();
      run_marker::remove_run_marker(setup.app_data);
      return 2;
    }
  }

  const lib::CommandRegistry registry = lib::build_command_table();
  std::unique_ptr<ScriptRun> script;
  if (steps) {
    script = std::make_unique<ScriptRun>(std::move(*steps), registry, context, output);
    events->set_event_hook([run = script.get()](std::string_view name) { run->on_event(name); });
  }

  if (setup.recovery_sweep) {
    const auto swept = lib::run_to_completion(*pool, [&] { lib::run_startup_recovery_sweep(context); });
    if (!swept) std::fprintf(stderr, "lumivar_invoke: recovery sweep: %s\n", swept.error().c_str());
  }

  int status = 0;
  if (script) {
    script->run_timed_steps();
    script->settle(*pool);
  } else if (command) {
    std::promise<lib::CommandAnswer> answered;
    auto answer_future = answered.get_future();
    lib::dispatch_command(registry, context, *command, lib::InvokePayload::json_text(args),
                          [&](lib::CommandAnswer answer) { answered.set_value(std::move(answer)); });
    const lib::CommandAnswer answer = answer_future.get();
    output.answer_line(answer.body);
    status = exit_status(answer.kind);
  }

  // Background jobs may start further jobs, which a closing pool would refuse.
  pool->wait_until_idle();
  if (setup.keep_running) {
    // An inbox watcher runs on threads of its own, not as a job, and nothing here knows when it
    // is done: the test that started it kills the process.
    for (;;) ::pause();
  }
  pool.reset();
  if (script) status = script->finish();
  run_marker::remove_run_marker(setup.app_data);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  DriverSetup setup;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      print_help(stdout);
      return 0;
    }
    if (!arg.starts_with("--")) break;
    const auto& options = driver_options();
    const auto option = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.name == arg; });
    if (option == options.end()) return usage(fmt::format("unknown option {}", arg));
    std::string value;
    if (!option->value_name.empty()) {
      if (++i == argc) return usage(fmt::format("{} needs {}", arg, option->value_name));
      value = argv[i];
    }
    if (auto refused = option->apply(setup, value)) return usage(*refused);
  }
  if (setup.app_data.empty()) return usage("--app-data is required");
  const int rest = argc - i;
  if (setup.script_path) {
    if (rest != 0) return usage("a script takes no COMMAND");
    return run(setup, std::nullopt, "{}");
  }
  if (rest == 0) {
    if (!setup.recovery_sweep) return usage("COMMAND is required");
    return run(setup, std::nullopt, "{}");
  }
  if (rest > 2) return usage("too many arguments");
  return run(setup, std::string(argv[i]), rest == 2 ? argv[i + 1] : "{}");
}
