/*
 * Tests run_blocking on a lib::BlockingPool. A body's value, or the CommandError it returns
 * itself, comes back unchanged. An exception thrown in the body is caught and turned into an
 * Internal error whose message names the task and quotes the exception text. The last call shows
 * the same pool still runs work after a body threw.
 */
#include "commands/blocking/blocking.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace lumivar::commands::blocking {
namespace {

TEST(RunBlocking, PassesValuesAndBodyErrorsThroughAndContainsThrows) {
  lib::BlockingPool pool;
  auto value = run_blocking(pool, []() -> std::expected<int, lib::CommandError> { return 7; });
  EXPECT_EQ(value.value(), 7);

  auto own_error = run_blocking(pool, []() -> std::expected<int, lib::CommandError> {
    return std::unexpected(lib::command_error_from_static(lib::CommandErrorCode::FileSystem, "disk full"));
  });
  EXPECT_EQ(own_error.error().to_json_text(), R"({"code":"file_system","message":"disk full"})");

  auto thrown = run_blocking(pool, []() -> std::expected<int, lib::CommandError> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().code, lib::CommandErrorCode::Internal);
  // Only the start and end are fixed, because the task identifier between them varies.
  EXPECT_TRUE(thrown.error().message.starts_with("blocking task failed: task ")) << thrown.error().message;
  EXPECT_TRUE(thrown.error().message.ends_with("panicked with message \"boom\"")) << thrown.error().message;

  EXPECT_EQ(run_blocking(pool, []() -> std::expected<int, lib::CommandError> { return 8; }).value(), 8);
}

}  // namespace
}  // namespace lumivar::commands::blocking
