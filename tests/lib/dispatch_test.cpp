/*
 * Tests dispatch_command, which looks a name up in a CommandRegistry, reads the payload into
 * arguments, runs the body in the registered mode against a CommandContext, and reports a
 * CommandAnswer through a callback. An answer is resolved with a JSON body, rejected with plain
 * text for lookup, argument and missing-state problems, or rejected with a serialised CommandError
 * when a body fails or throws. The fixture holds the app state, pool, event recorder and data
 * folder that the context is built from.
 */
#include "lib/dispatch.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lib/command_table.h"
#include "run_marker/run_marker.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::lib {
namespace {

using Kind = CommandAnswer::Kind;

class DispatchTest : public ::testing::Test {
 protected:
  // Blocks on the future until the callback fires, turning the asynchronous dispatch into a call
  // that returns its answer. If the callback never runs, get hangs. A second call would make
  // set_value throw.
  CommandAnswer invoke(const CommandRegistry& registry, std::string_view name, std::string args) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    dispatch_command(registry, context_, name, InvokePayload::json_text(std::move(args)),
                     [&](CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get();
  }
  CommandAnswer invoke(std::string_view name, std::string args) { return invoke(table_, name, std::move(args)); }

  lumivar::testing::TempDir app_data_;
  AppState state_;
  BlockingPool pool_;
  // Declared after state_, pool_ and app_data_ because members initialise in declaration order and
  // the context is built from them.
  CommandContext context_{state_, pool_, std::make_shared<lumivar::testing::RecordingEventEmitter>(),
                          app_data_.path()};
  // The real command table, so these tests run the commands that are actually registered.
  CommandRegistry table_ = build_command_table();
};

TEST_F(DispatchTest, RejectsNamesThatAreNotRegisteredExactly) {
  // Lookup is exact: a different case, a trailing space, an unknown name and the empty name all
  // fail.
  for (const std::string name : {"Cancel_upload", "cancel_upload ", "CANCEL_UPLOAD", "ingest_nothing", ""}) {
    const CommandAnswer answer = invoke(name, R"({"engagementId":"e1"})");
    EXPECT_EQ(answer.kind, Kind::RejectedWithText);
    // The rejection text is built from the name exactly as given.
    EXPECT_EQ(answer.body, "Command " + name + " not found");
  }
  // No rejected call reached the cancel body, so e1's flag stays false.
  EXPECT_FALSE(state_.cancel_flag("e1")->load());
}

TEST_F(DispatchTest, CancelUploadArgumentRejections) {
  struct Case {
    std::string args;
    std::string text;
  };
  // An empty object and null give the same missing-key text. A wrong type or a null value names
  // the key and the command. A repeated key is rejected with its line and column.
  const Case cases[] = {
      {"{}", "command cancel_upload missing required key engagementId"},
      {"null", "command cancel_upload missing required key engagementId"},
      {R"({"engagementId":5})",
       "invalid args `engagementId` for command `cancel_upload`: invalid type: integer `5`, expected a string"},
      {R"({"engagementId":null})",
       "invalid args `engagementId` for command `cancel_upload`: invalid type: null, expected a string"},
      {R"({"engagementId":"a","engagementId":"b"})",
       "invalid args `engagementId` for command `cancel_upload`: duplicate field `engagementId` at line 1 column "
       "34"},
  };
  for (const auto& c : cases) {
    const CommandAnswer answer = invoke("cancel_upload", c.args);
    EXPECT_EQ(answer.kind, Kind::RejectedWithText) << c.args;
    EXPECT_EQ(answer.body, c.text) << c.args;
  }
  // None of the rejected calls set a flag.
  EXPECT_FALSE(state_.cancel_flag("a")->load());

  std::promise<CommandAnswer> answered;
  // The second field marks the payload as bytes, from which cancel_upload cannot read a key.
  dispatch_command(table_, context_, "cancel_upload", InvokePayload{"\x01\x02", true},
                   [&](CommandAnswer a) { answered.set_value(std::move(a)); });
  EXPECT_EQ(answered.get_future().get().body,
            "command cancel_upload expected a value for key engagementId but the IPC call used a bytes payload");
}

TEST_F(DispatchTest, CancelUploadSetsTheFlagOfAnEngagementThatNeverRan) {
  const CommandAnswer answer = invoke("cancel_upload", R"({"engagementId":"e7"})");
  // Cancelling needs no running job: the flag is set even for a key that never started, and the
  // body is JSON null.
  EXPECT_EQ(answer.kind, Kind::Resolved);
  EXPECT_EQ(answer.body, "null");
  EXPECT_TRUE(state_.cancel_flag("e7")->load());
  // Only the named key's flag changes.
  EXPECT_FALSE(state_.cancel_flag("e8")->load());
}

// Fake watcher that fulfils a promise when stopped, so the test can wait for the stop that runs on
// the pool.
class CountingWatcher final : public InboxWatcherHandle {
 public:
  explicit CountingWatcher(std::promise<void>& stopped) : stopped_(stopped) {}
  void stop() override { stopped_.set_value(); }

 private:
  std::promise<void>& stopped_;
};

TEST_F(DispatchTest, StopInboxWatcherEmptiesTheSlotAndStopsTheWatcherOnThePool) {
  // With no watcher in the slot the command still resolves to null.
  EXPECT_EQ(invoke("edit_bridge_stop_inbox_watcher", "{}").body, "null");

  std::promise<void> stopped;
  state_.inbox_watcher().replace(std::make_unique<CountingWatcher>(stopped));
  // The body is not JSON, yet the command resolves, so this command never reads its arguments.
  const CommandAnswer answer = invoke("edit_bridge_stop_inbox_watcher", "not even json");
  EXPECT_EQ(answer.kind, Kind::Resolved);
  // The slot is already empty when the answer arrives. The test then waits on the promise for the
  // stop on the pool.
  EXPECT_FALSE(state_.inbox_watcher().is_occupied());
  stopped.get_future().get();
}

TEST_F(DispatchTest, ThrowingBodiesAnswerInternalAndLaterCommandsStillRun) {
  // A private registry lets the test add bodies that throw or fail without touching the real
  // table.
  CommandRegistry registry;
  registry.add("explode", CommandMode::Blocking, [](CommandContext&, const CommandArgs&) -> CommandOutcome {
    throw std::runtime_error("boom");
  });
  // A Task-mode body that throws a non-exception value must also become an internal error.
  registry.add("explode_task", CommandMode::Task, [](CommandContext&, const CommandArgs&) -> CommandOutcome {
    throw 42;
  });
  registry.add("fail", CommandMode::Blocking, [](CommandContext&, const CommandArgs&) -> CommandOutcome {
    return std::unexpected(command_error_from_static(CommandErrorCode::FileSystem, "disk full"));
  });
  registry.add("echo", CommandMode::Blocking, [](CommandContext&, const CommandArgs& args) -> CommandOutcome {
    auto n = args.u64("n");
    // The accessor's argument error is returned as is, and its text becomes the answer body.
    if (!n) return std::unexpected(n.error());
    return json::OrderedJson{{"n", *n}, {"onPool", true}};
  });

  const CommandAnswer exploded = invoke(registry, "explode", "{}");
  ASSERT_EQ(exploded.kind, Kind::RejectedWithError);
  // A thrown exception becomes a JSON CommandError with code internal and a prefixed message that
  // contains the exception text.
  const auto error = json::parse_strict(exploded.body).value();
  EXPECT_EQ(error.at("code"), "internal");
  const std::string message = error.at("message");
  EXPECT_TRUE(message.starts_with("blocking task failed: ")) << message;
  EXPECT_NE(message.find("boom"), std::string::npos) << message;

  const CommandAnswer task = invoke(registry, "explode_task", "{}");
  ASSERT_EQ(task.kind, Kind::RejectedWithError);
  EXPECT_NE(task.body.find("\"code\":\"internal\""), std::string::npos);

  // A returned error is serialised exactly as to_json_text would write it.
  EXPECT_EQ(invoke(registry, "fail", "{}").body, R"({"code":"file_system","message":"disk full"})");
  // Keys keep insertion order in the output, n before onPool.
  EXPECT_EQ(invoke(registry, "echo", R"({"n":3})").body, R"({"n":3,"onPool":true})");
  // A negative value fails the u64 check, and the text names both key and command.
  EXPECT_EQ(invoke(registry, "echo", R"({"n":-1})").body,
            "invalid args `n` for command `echo`: invalid value: integer `-1`, expected u64");
}

TEST_F(DispatchTest, PoolCommandsDoNotQueueBehindEachOther) {
  // A command that waits for a later one must not keep it from running.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandRegistry registry;
  // This body holds its pool thread until release runs. If pool commands queued behind each other,
  // release would never run and the test would hang.
  registry.add("wait", CommandMode::Blocking, [released](CommandContext&, const CommandArgs&) -> CommandOutcome {
    released.wait();
    return nullptr;
  });
  registry.add("release", CommandMode::Blocking, [&release](CommandContext&, const CommandArgs&) -> CommandOutcome {
    release.set_value();
    return nullptr;
  });
  std::promise<CommandAnswer> waited;
  // Dispatch must return before the body finishes so that this thread can go on to send release
  // while wait is still blocked.
  dispatch_command(registry, context_, "wait", InvokePayload::json_text("{}"),
                   [&](CommandAnswer a) { waited.set_value(std::move(a)); });
  EXPECT_EQ(invoke(registry, "release", "{}").body, "null");
  EXPECT_EQ(waited.get_future().get().body, "null");
}

TEST_F(DispatchTest, TakeUncleanExitReportNeedsTheRunMarkerStateAndAnswersOnce) {
  // Without a managed RunMarkerState the command is rejected with text naming the state field and
  // the command.
  const CommandAnswer rejected = invoke("take_unclean_exit_report", "{}");
  EXPECT_EQ(rejected.kind, Kind::RejectedWithText);
  EXPECT_EQ(rejected.body, "state not managed for field `state` on command `take_unclean_exit_report`");

  // A marker state with an unclean verdict makes the command report the previous app version.
  context_.manage(std::make_unique<run_marker::RunMarkerState>(
      app_data_.path(), run_marker::RunMarkerVerdict{run_marker::RunMarkerVerdictKind::Unclean, "0.13.0"}));
  EXPECT_EQ(invoke("take_unclean_exit_report", "{}").body, R"({"previousAppVersion":"0.13.0"})");
  // The second call returns null, so taking the report uses it up.
  EXPECT_EQ(invoke("take_unclean_exit_report", "{}").body, "null");
}

TEST(CommandContextTest, MissingManagedStateRejectsWithTheCommandName) {
  struct RunMarkerLike {
    int value = 7;
  };
  AppState state;
  BlockingPool pool;
  // A null emitter is accepted here because only managed state and the data folder are used.
  CommandContext context(state, pool, nullptr, std::filesystem::path("/tmp/x"));
  // When the type has not been managed, the result is a text rejection naming the command.
  auto missing = context.require_managed<RunMarkerLike>("take_unclean_exit_report");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "state not managed for field `state` on command `take_unclean_exit_report`");
  context.manage(std::make_unique<RunMarkerLike>());
  // managed returns a pointer to the stored object, which keeps its default value of 7.
  ASSERT_NE(context.managed<RunMarkerLike>(), nullptr);
  EXPECT_EQ(context.managed<RunMarkerLike>()->value, 7);
  EXPECT_EQ(context.app_data_dir().value(), "/tmp/x");
}

}  // namespace
}  // namespace lumivar::lib
