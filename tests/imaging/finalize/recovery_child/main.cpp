// recovery_child: a stand-in for the program's start-up in the crash-recovery tests. It runs the
// start-up recovery sweep over an app data folder and waits for the culls the sweep resumes, so
// that a test can kill it in the middle of one.
//
//   finalize_recovery_child --app-data DIR
//
// Writes the name of every event it sends to stderr, one per line.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/startup_recovery.h"

namespace {

using namespace lumivar;

// Thread-safe.
class EventNamesToStderr final : public lib::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string_view /*payload_json*/) override {
    const std::string line = std::string(name) + "\n";
    std::scoped_lock lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--app-data") {
    std::fputs("usage: finalize_recovery_child --app-data DIR\n", stderr);
    return 2;
  }
  lib::AppState state;
  auto pool = std::make_unique<lib::BlockingPool>();
  lib::CommandContext context(state, *pool, std::make_shared<EventNamesToStderr>(), std::filesystem::path(argv[2]));
  const auto swept = lib::run_to_completion(*pool, [&] { lib::run_startup_recovery_sweep(context); });
  pool.reset();  // waits for the resumed culls, which use the context
  return swept ? 0 : 1;
}
