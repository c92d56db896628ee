// run_blocking: runs one command body on the blocking pool and waits for it. The body owns
// (or outlives, since the caller waits) everything it uses and yields its value or a
// CommandError, which pass through unchanged. A body that does not complete normally (it threw,
// or the pool refused it while shutting down) yields the CommandError internal
// "blocking task failed: {}" with the pool's description of the failure.
//
//   std::expected<Summary, lib::CommandError> r = run_blocking(ctx, [&]() -> std::expected<Summary, lib::CommandError> {
//     ... file, database or image work ...
//   });
//
// Called on a pool thread (every command body and background task runs on one) the body runs
// inline on that thread; from any other thread it runs as a new pool job.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/command_error.h"

namespace lumivar::commands::blocking {

// "blocking task failed: {description}" with code internal.
lib::CommandError blocking_task_failed(const std::string& description);

template <class Body>
std::invoke_result_t<Body&> run_blocking(lib::BlockingPool& pool, Body&& body) {
  using Result = std::invoke_result_t<Body&>;
  static_assert(std::is_same_v<typename Result::error_type, lib::CommandError>,
                "a blocking body yields std::expected<T, lib::CommandError>");
  std::optional<Result> result;
  auto ran = lib::run_to_completion(pool, [&] { result.emplace(body()); });
  if (!ran) return std::unexpected(blocking_task_failed(ran.error()));
  return std::move(*result);
}

template <class Body>
std::invoke_result_t<Body&> run_blocking(const lib::CommandContext& context, Body&& body) {
  return run_blocking(context.pool(), std::forward<Body>(body));
}

}  // namespace lumivar::commands::blocking
