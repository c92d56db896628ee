// lumivar_invoke: runs one named command through the program's dispatcher against a given app
// data folder, for end-to-end tests.
//
//   lumivar_invoke [--google-endpoints AUTH,TOKEN,API,REVOKE] --app-data DIR COMMAND ['JSON-ARGS']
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
#include <mutex>
#include <string>
#include <string_view>

#include "integrations/google_calendar/loopback_fakes_for_testing.h"
#include "json/strict_json.h"
#include "lib/command_table.h"
#include "run_marker/run_marker.h"

namespace {

using namespace lumivar;

// Writes every event as one JSON line on stderr.
// Thread-safe.
class StderrEventEmitter final : public lib::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string_view payload_json) override {
    const std::string line = "{\"event\":" + json::dump_compact(json::OrderedJson(std::string(name))) +
                             ",\"payload\":" + std::string(payload_json) + "}\n";
    std::scoped_lock lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
  }

 private:
  std::mutex mutex_;
};

int usage() {
  std::fputs("usage: lumivar_invoke --app-data DIR COMMAND ['JSON-ARGS']\n", stderr);
  return 2;
}

// --google-endpoints AUTH,TOKEN,API,REVOKE (given first): the calendar commands talk to loopback
// fakes of Google, keep their accounts in memory and "open" the consent page by fetching it.
std::optional<std::string> google_endpoints;

int run(const std::filesystem::path& app_data, const std::string& command, const std::string& args) {
  lib::AppState state;
  lib::BlockingPool pool;
  lib::CommandContext context(state, pool, std::make_shared<StderrEventEmitter>(), app_data);
  if (google_endpoints) {
    if (auto installed = integrations::google_calendar::install_google_calendar_fakes_for_testing(
            context, *google_endpoints);
        !installed) {
      std::fprintf(stderr, "%s\n", installed.error().c_str());
      return 2;
    }
  }

  const uint64_t now_secs = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()));
  const auto verdict =
      run_marker::check_run_marker(app_data, LUMIVAR_INVOKE_APP_VERSION, now_secs, run_marker::system_boot_time_secs());
  context.manage(std::make_unique<run_marker::RunMarkerState>(app_data, verdict));

  const lib::CommandRegistry registry = lib::build_command_table();
  std::promise<lib::CommandAnswer> answered;
  auto answer_future = answered.get_future();
  lib::dispatch_command(registry, context, command, lib::InvokePayload::json_text(args),
                        [&](lib::CommandAnswer answer) { answered.set_value(std::move(answer)); });
  const lib::CommandAnswer answer = answer_future.get();

  std::cout << answer.body << '\n' << std::flush;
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
  if (argc > 2 && std::string_view(argv[1]) == "--google-endpoints") {
    google_endpoints = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 4 || argc > 5 || std::string_view(argv[1]) != "--app-data") return usage();
  const std::filesystem::path app_data = argv[2];
  if (!app_data.is_absolute()) return usage();
  return run(app_data, argv[3], argc == 5 ? argv[4] : "{}");
}
