// Named-command dispatch: the front end invokes a command by name with a JSON object of
// arguments and receives a JSON result or a rejection. Each subsystem registers its commands in
// a CommandRegistry (one register_*_commands function per subsystem, called from
// "lib/command_table.h"); dispatch_command finds the command, decodes nothing itself, and runs
// the handler either at once on the calling thread (the two synchronous commands) or as a job
// on the blocking pool, then answers through a callback. A name that is not registered is
// rejected as unknown.
//
// A handler reads its arguments through CommandArgs, whose readers give the exact rejection
// texts of the invoke bridge, and returns a JSON value or a failure:
//
//   registry.add("cancel_upload", CommandMode::Synchronous,
//                [](CommandContext& ctx, const CommandArgs& args) -> CommandOutcome {
//                  auto id = args.string("engagementId");
//                  if (!id) return std::unexpected(id.error());
//                  ctx.app_state().cancel_flag(*id)->store(true);
//                  return nullptr;
//                });
//
// Arguments are never logged.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/command_error.h"

namespace lumivar::lib {

// Why an invoke was not answered with a value: a CommandError of the body, or a plain-text
// rejection of the bridge (unknown command, bad arguments, missing state). Value type;
// intentionally copyable.
// Immutable; safe to share.
class CommandFailure {
 public:
  CommandFailure(CommandError error) : value_(std::move(error)) {}          // NOLINT: implicit
  CommandFailure(InvokeRejection rejection) : value_(std::move(rejection)) {}  // NOLINT: implicit

  const CommandError* command_error() const { return std::get_if<CommandError>(&value_); }
  const InvokeRejection* rejection() const { return std::get_if<InvokeRejection>(&value_); }

 private:
  std::variant<CommandError, InvokeRejection> value_;
};

// A handler's answer: the JSON result (null for commands that return nothing) or a failure.
using CommandOutcome = std::expected<json::OrderedJson, CommandFailure>;

// The arguments of one invoke as the front end sent them: a JSON object (parsed strictly on
// first use) or a raw byte payload, which no command accepts.
struct InvokePayload {
  std::string text;
  bool raw_bytes = false;

  static InvokePayload json_text(std::string text) { return InvokePayload{std::move(text), false}; }
};

// Typed readers of one invoke's arguments, by camelCase key. Rejection texts:
//   key absent (or payload not an object): "command {command} missing required key {key}"
//   wrong type or shape, null for a required value, or a payload that is not valid JSON:
//     "invalid args `{key}` for command `{command}`: {reason}"
//   raw byte payload: "command {command} expected a value for key {key} but the IPC call used a
//     bytes payload"
// Optional readers give nothing for an absent key or null.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class CommandArgs {
 public:
  CommandArgs(std::string command, InvokePayload payload);

  const std::string& command() const { return command_; }

  std::expected<std::string, InvokeRejection> string(std::string_view key) const;
  std::expected<std::optional<std::string>, InvokeRejection> optional_string(std::string_view key) const;
  std::expected<bool, InvokeRejection> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, InvokeRejection> optional_boolean(std::string_view key) const;
  std::expected<int64_t, InvokeRejection> i64(std::string_view key) const;
  std::expected<uint64_t, InvokeRejection> u64(std::string_view key) const;
  std::expected<std::optional<uint64_t>, InvokeRejection> optional_u64(std::string_view key) const;
  std::expected<double, InvokeRejection> f64(std::string_view key) const;
  std::expected<std::vector<std::string>, InvokeRejection> string_list(std::string_view key) const;

  // Decodes a required value with `decode` (const Json& -> std::expected<T, json::JsonError>).
  template <class T, class Decode>
  std::expected<T, InvokeRejection> decode(std::string_view key, Decode&& decode) const {
    auto value = required_value(key);
    if (!value) return std::unexpected(value.error());
    std::expected<T, json::JsonError> decoded = decode(**value);
    if (!decoded) return std::unexpected(invalid_args(key, decoded.error().message));
    return std::move(*decoded);
  }

  // Decodes an optional value; absent or null gives nothing.
  template <class T, class Decode>
  std::expected<std::optional<T>, InvokeRejection> decode_optional(std::string_view key, Decode&& decode) const {
    auto value = optional_value(key);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
    std::expected<T, json::JsonError> decoded = decode(**value);
    if (!decoded) return std::unexpected(invalid_args(key, decoded.error().message));
    return std::optional<T>(std::move(*decoded));
  }

  // The value under `key`; absent (or null payload) is the missing-key rejection. Null is
  // returned as a null value.
  std::expected<const json::Json*, InvokeRejection> required_value(std::string_view key) const;
  // The value under `key`, or null when absent or null.
  std::expected<const json::Json*, InvokeRejection> optional_value(std::string_view key) const;

  InvokeRejection invalid_args(std::string_view key, std::string_view reason) const;

 private:
  std::string command_;
  bool raw_bytes_ = false;
  std::expected<json::Json, json::JsonError> parsed_;
};

// How a command runs. Synchronous: on the dispatching thread, before dispatch_command returns
// (only for bodies that take nothing but short locks). Blocking: a blocking-pool job; a body
// that throws answers internal "blocking task failed: {}". Task: a pool job for commands that
// wait on the network, a dialog or another job; a body that throws answers internal
// "command task failed: {}".
enum class CommandMode : uint8_t { Synchronous, Blocking, Task };

using CommandHandler = std::function<CommandOutcome(CommandContext&, const CommandArgs&)>;

struct RegisteredCommand {
  CommandMode mode = CommandMode::Blocking;
  CommandHandler handler;
};

// The table of named commands.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
// (It is filled at start-up and only read afterwards.)
class CommandRegistry {
 public:
  // Registers `name`; false (and nothing changes) when the name is already registered.
  bool add(std::string name, CommandMode mode, CommandHandler handler);
  // The command of exactly this name (no case folding, no trimming), or null.
  const RegisteredCommand* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, RegisteredCommand, std::less<>> commands_;
};

// The answer of one invoke. Value type.
struct CommandAnswer {
  enum class Kind : uint8_t {
    Resolved,           // body: the result as JSON text
    RejectedWithError,  // body: the CommandError as JSON text
    RejectedWithText,   // body: the bridge's plain text (not JSON)
  };
  Kind kind = Kind::Resolved;
  std::string body;

  // The answer's value as JSON text: the body, or for a plain-text rejection the text as a
  // JSON string.
  std::string json_value() const;
};

using AnswerCallback = std::function<void(CommandAnswer)>;

// "Command {} not found".
InvokeRejection unknown_command_rejection(std::string_view name);

// Dispatches one invoke. Returns true when `name` is registered: the invoke is then answered
// by the command, at once (synchronous) or later from a pool thread. Returns false for any
// other name, after answering with the not-found rejection. `answer` is called exactly once.
// `registry` and `context` must outlive every job started here. Any thread.
bool dispatch_command(const CommandRegistry& registry, CommandContext& context, std::string_view name,
                      InvokePayload payload, AnswerCallback answer);

// Turns a handler's outcome into the answer.
CommandAnswer answer_from_outcome(const CommandOutcome& outcome);

}  // namespace lumivar::lib
