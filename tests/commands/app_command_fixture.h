// A test fixture that runs the app-wide commands through the dispatcher as the front end invokes
// them, against a fresh app data folder, with the program's state and blocking pool.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/app_wide_commands.h"
#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::testing {

class AppCommandTest : public ::testing::Test {
 protected:
  AppCommandTest() { commands::register_app_wide_commands(registry_); }

  // The answer of one invoke; `args` is the JSON object text.
  lib::CommandAnswer invoke(std::string_view name, std::string args = "{}") {
    std::promise<lib::CommandAnswer> answered;
    auto answer = answered.get_future();
    lib::dispatch_command(registry_, context_, name, lib::InvokePayload::json_text(std::move(args)),
                          [&](lib::CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get();
  }

  // The resolved value's JSON text, or a marker with the failure's body.
  std::string result(std::string_view name, std::string args = "{}") {
    const lib::CommandAnswer answer = invoke(name, std::move(args));
    if (answer.kind == lib::CommandAnswer::Kind::Resolved) return answer.body;
    return "FAILED " + answer.body;
  }

  const std::filesystem::path& app_data() const { return app_data_.path(); }

  TempDir app_data_;
  lib::AppState state_;
  lib::BlockingPool pool_;
  std::shared_ptr<RecordingEventEmitter> events_ = std::make_shared<RecordingEventEmitter>();
  lib::CommandContext context_{state_, pool_, events_, app_data_.path()};
  lib::CommandRegistry registry_;
};

// A JSON string literal of `text`.
inline std::string json_text(std::string_view text) {
  return json::dump_compact(json::Json(std::string(text)));
}

}  // namespace lumivar::testing
