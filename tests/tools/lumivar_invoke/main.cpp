// lumivar_invoke: runs one named command through the program's dispatcher against a given app
// data folder, for end-to-end tests.
//
//   lumivar_invoke --app-data DIR [--dialog ANSWER]... COMMAND ['JSON-ARGS']
//
// Dialogs are scripted: each --dialog gives the answer of the next dialog the command opens, as
// JSON: null (cancelled), a path, or an array of paths; a dialog without an answer counts as
// closed. The opener opens nothing: each request is written to stderr as one line
// {"opener":"open_directory"|"reveal_item"|"open_url","target":...}.
//
// Prints the answer on stdout: the JSON result, the CommandError JSON, or the plain rejection
// text. Each event the command sends goes to stderr as one line {"event":NAME,"payload":...}.
// Exit status: 0 resolved, 1 command error, 2 rejected invocation or bad usage.
//
// Before the command it performs the run-marker step of start-up (so take_unclean_exit_report
// sees the verdict on the marker found in DIR) and after it the normal exit's removal of the
// marker.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/scripted_dialogs.h"
#include "integrations/google_calendar/memory_secret_store.h"
#include "integrations/google_calendar/state.h"
#include "json/strict_json.h"
#include "lib/command_table.h"
#include "lib/opener.h"
#include "run_marker/run_marker.h"

namespace {

using namespace lumivar;

// Writes every event as one JSON line on stderr.
// Thread-safe.
class StderrEventEmitter final : public lib::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view name,
                                        std::string_view payload_json) override {
    const std::string line =
        "{\"event\":" + json::dump_compact(json::OrderedJson(std::string(name))) +
        ",\"payload\":" + std::string(payload_json) + "}\n";
    std::scoped_lock lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
  }

 private:
  std::mutex mutex_;
};

// Writes what it is asked to open to stderr and opens nothing.
// Thread-safe.
class StderrOpener final : public lib::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    return report("open_url", url);
  }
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
    const std::string text = json::dump_compact(line) + "\n";
    std::scoped_lock lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return {};
  }
  std::mutex mutex_;
};

// The scripted dialogs of the --dialog answers; an answer that is not null, a text or an array
// of texts is a usage error.
std::optional<std::unique_ptr<testing::ScriptedDialogs>> scripted_dialogs(
    const std::vector<std::string>& answers) {
  auto dialogs = std::make_unique<testing::ScriptedDialogs>();
  for (const auto& text : answers) {
    auto answer = json::parse_strict(text);
    if (!answer) return std::nullopt;
    if (answer->is_null()) {
      dialogs->cancel();
      continue;
    }
    const json::Json paths = answer->is_array() ? *answer : json::Json::array({*answer});
    std::vector<lib::ChosenEntry> entries;
    for (const auto& path : paths) {
      if (!path.is_string()) return std::nullopt;
      entries.push_back(lib::ChosenEntry{std::filesystem::path(path.get<std::string>()), ""});
    }
    dialogs->answer(std::move(entries));
  }
  return dialogs;
}

int usage() {
  std::fputs("usage: lumivar_invoke --app-data DIR [--dialog ANSWER]... COMMAND ['JSON-ARGS']\n",
             stderr);
  return 2;
}

int run(const std::filesystem::path& app_data, const std::string& command, const std::string& args,
        std::unique_ptr<testing::ScriptedDialogs> dialogs) {
  lib::AppState state;
  auto pool = std::make_unique<lib::BlockingPool>();
  lib::CommandContext context(state, *pool, std::make_shared<StderrEventEmitter>(), app_data);

  const uint64_t now_secs = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()));
  const auto verdict = run_marker::check_run_marker(app_data, LUMIVAR_INVOKE_APP_VERSION, now_secs,
                                                    run_marker::system_boot_time_secs());
  context.manage(std::make_unique<run_marker::RunMarkerState>(app_data, verdict));
  // The calendar state over an empty in-memory credential store: no Google account is connected.
  context.manage(std::make_unique<integrations::google_calendar::GoogleCalendarState>(
      std::make_shared<integrations::google_calendar::InMemorySecretStore>(),
      integrations::google_calendar::GoogleCalendarSettings{}));
  context.manage<lib::NativeDialogs>(std::move(dialogs));
  context.manage<lib::Opener>(std::make_unique<StderrOpener>());

  const lib::CommandRegistry registry = lib::build_command_table();
  std::promise<lib::CommandAnswer> answered;
  auto answer_future = answered.get_future();
  lib::dispatch_command(registry, context, command, lib::InvokePayload::json_text(args),
                        [&](lib::CommandAnswer answer) { answered.set_value(std::move(answer)); });
  const lib::CommandAnswer answer = answer_future.get();

  std::cout << answer.body << '\n' << std::flush;
  // Background work the command started (a cull) ends while the context it uses still exists.
  pool.reset();
  run_marker::remove_run_marker(app_data);
  switch (answer.kind) {
    case lib::CommandAnswer::Kind::Resolved:
      return 0;
    case lib::CommandAnswer::Kind::RejectedWithError:
      return 1;
    case lib::CommandAnswer::Kind::RejectedWithText:
      return 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "--app-data") return usage();
  const std::filesystem::path app_data = argv[2];
  if (!app_data.is_absolute()) return usage();
  int next = 3;
  std::vector<std::string> dialog_answers;
  while (next + 1 < argc && std::string_view(argv[next]) == "--dialog") {
    dialog_answers.push_back(argv[next + 1]);
    next += 2;
  }
  const int rest = argc - next;
  if (rest < 1 || rest > 2) return usage();
  auto dialogs = scripted_dialogs(dialog_answers);
  if (!dialogs) return usage();
  return run(app_data, argv[next], rest == 2 ? argv[next + 1] : "{}", std::move(*dialogs));
}
