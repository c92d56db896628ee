/*
 * Implements argument reading, the registry and the dispatch of one invoke. CommandArgs parses the
 * text once when built, and every typed reader goes through required_value or optional_value and
 * then a json decoder, so each failure becomes an InvokeRejection with the bridge's text.
 * dispatch_command runs synchronous handlers inline and otherwise hands a job and its completion
 * to run_detached on the context's pool; answer_from_outcome maps the outcome to one of three
 * answer kinds.
 */
#include "lib/dispatch.h"

#include <utility>

#include <fmt/format.h>

namespace lumivar::lib {
namespace {

// Shared by the required readers: a lookup rejection passes through unchanged, while a decoder's
// JsonError is wrapped in the invalid-args text naming the key.
template <class T, class Read>
std::expected<T, InvokeRejection> read_required(const CommandArgs& args, std::string_view key, Read read) {
  auto value = args.required_value(key);
  if (!value) return std::unexpected(value.error());
  auto decoded = read(**value);
  if (!decoded) return std::unexpected(args.invalid_args(key, decoded.error().message));
  return std::move(*decoded);
}

template <class T, class Read>
std::expected<std::optional<T>, InvokeRejection> read_optional(const CommandArgs& args, std::string_view key,
                                                               Read read) {
  auto value = args.optional_value(key);
  if (!value) return std::unexpected(value.error());
  // Absent keys arrive as a pointer to the static null value, so absent and explicit null both
  // give an empty optional here.
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
  auto decoded = read(**value);
  if (!decoded) return std::unexpected(args.invalid_args(key, decoded.error().message));
  return std::optional<T>(std::move(*decoded));
}

// Accepts only an array; the first non-string element stops the loop and its error is returned, so
// ["a", 1] is rejected as a whole.
std::expected<std::vector<std::string>, json::JsonError> as_string_list(const json::Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = json::as_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

CommandAnswer rejection_answer(const InvokeRejection& rejection) {
  return CommandAnswer{CommandAnswer::Kind::RejectedWithText, rejection.text};
}

CommandAnswer error_answer(const CommandError& error) {
  return CommandAnswer{CommandAnswer::Kind::RejectedWithError, error.to_json_text()};
}

}  // namespace

CommandArgs::CommandArgs(std::string command, InvokePayload payload)
    : command_(std::move(command)), raw_bytes_(payload.raw_bytes), parsed_(json::Json()) {
  // A raw-bytes payload is never parsed and parsed_ stays a null value, since optional_value
  // checks raw_bytes_ first; a parse failure is stored rather than thrown and reported by the
  // first reader.
  if (!raw_bytes_) parsed_ = json::parse_strict(payload.text);
}

InvokeRejection CommandArgs::invalid_args(std::string_view key, std::string_view reason) const {
  return InvokeRejection{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

std::expected<const json::Json*, InvokeRejection> CommandArgs::optional_value(std::string_view key) const {
  // One static null is shared for absent keys so the returned pointer stays valid after the call.
  static const json::Json null_value;
  if (raw_bytes_) {
    return std::unexpected(InvokeRejection{fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)});
  }
  if (!parsed_) return std::unexpected(invalid_args(key, parsed_.error().message));
  // A payload that parses to a non-object, such as [] or 5, reads as having no keys, so optional
  // readers give nothing.
  if (!parsed_->is_object()) return &null_value;
  auto it = parsed_->find(key);
  if (it == parsed_->end()) return &null_value;
  return &*it;
}

std::expected<const json::Json*, InvokeRejection> CommandArgs::required_value(std::string_view key) const {
  // Raw bytes and unparseable text get the same rejection as an optional read; only a parsed
  // payload reaches the missing-key check.
  if (raw_bytes_ || !parsed_) return optional_value(key);
  if (!parsed_->is_object() || !parsed_->contains(key)) {
    return std::unexpected(InvokeRejection{fmt::format("command {} missing required key {}", command_, key)});
  }
  // contains was just checked, so find cannot be end; an explicit null is returned as a null value
  // and the decoder then rejects it.
  return &*parsed_->find(key);
}

std::expected<std::string, InvokeRejection> CommandArgs::string(std::string_view key) const {
  return read_required<std::string>(*this, key, json::as_string);
}

std::expected<std::optional<std::string>, InvokeRejection> CommandArgs::optional_string(std::string_view key) const {
  return read_optional<std::string>(*this, key, json::as_string);
}

std::expected<bool, InvokeRejection> CommandArgs::boolean(std::string_view key) const {
  return read_required<bool>(*this, key, json::as_bool);
}

std::expected<std::optional<bool>, InvokeRejection> CommandArgs::optional_boolean(std::string_view key) const {
  return read_optional<bool>(*this, key, json::as_bool);
}

std::expected<int64_t, InvokeRejection> CommandArgs::i64(std::string_view key) const {
  return read_required<int64_t>(*this, key, json::as_i64);
}

std::expected<uint64_t, InvokeRejection> CommandArgs::u64(std::string_view key) const {
  return read_required<uint64_t>(*this, key, json::as_u64);
}

std::expected<std::optional<uint64_t>, InvokeRejection> CommandArgs::optional_u64(std::string_view key) const {
  return read_optional<uint64_t>(*this, key, json::as_u64);
}

std::expected<double, InvokeRejection> CommandArgs::f64(std::string_view key) const {
  return read_required<double>(*this, key, json::as_double);
}

std::expected<std::vector<std::string>, InvokeRejection> CommandArgs::string_list(std::string_view key) const {
  return read_required<std::vector<std::string>>(*this, key, as_string_list);
}

bool CommandRegistry::add(std::string name, CommandMode mode, CommandHandler handler) {
  // try_emplace leaves an existing entry untouched, so a second registration of a name is refused
  // and .second is false.
  return commands_.try_emplace(std::move(name), RegisteredCommand{mode, std::move(handler)}).second;
}

const RegisteredCommand* CommandRegistry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

std::string CommandAnswer::json_value() const {
  // A plain-text rejection is dumped as a JSON string, so "Command x not found" becomes a quoted
  // JSON text; the other kinds already hold JSON.
  if (kind == Kind::RejectedWithText) return json::dump_compact(json::OrderedJson(body));
  return body;
}

InvokeRejection unknown_command_rejection(std::string_view name) {
  return InvokeRejection{fmt::format("Command {} not found", name)};
}

CommandAnswer answer_from_outcome(const CommandOutcome& outcome) {
  if (outcome) return CommandAnswer{CommandAnswer::Kind::Resolved, json::dump_compact(*outcome)};
  if (const auto* error = outcome.error().command_error()) return error_answer(*error);
  return rejection_answer(*outcome.error().rejection());
}

bool dispatch_command(const CommandRegistry& registry, CommandContext& context, std::string_view name,
                      InvokePayload payload, AnswerCallback answer) {
  const RegisteredCommand* command = registry.find(name);
  if (command == nullptr) {
    answer(rejection_answer(unknown_command_rejection(name)));
    return false;
  }
  if (command->mode == CommandMode::Synchronous) {
    // Synchronous commands finish before this returns, so the arguments can live on the stack and
    // answer is called on this thread.
    const CommandArgs args(std::string(name), std::move(payload));
    answer(answer_from_outcome(command->handler(context, args)));
    return true;
  }

  // The job owns everything it uses; the registry entry and the context outlive it. The
  // arguments and the outcome are shared by the job and its completion (std::function needs
  // copyable closures); both run on the same pool thread, one after the other.
  auto outcome = std::make_shared<std::optional<CommandOutcome>>();
  auto args = std::make_shared<CommandArgs>(std::string(name), std::move(payload));
  const CommandMode mode = command->mode;
  run_detached(
      context.pool(), [command, &context, args, outcome] { outcome->emplace(command->handler(context, *args)); },
      [mode, outcome, answer = std::move(answer)](std::expected<void, std::string> ran) {
        // ran is an error when the job did not complete, such as a body that threw; the outcome is
        // then left empty and is not read.
        if (!ran) {
          // Synchronous never reaches here, so every mode other than Blocking, that is Task, takes
          // the command prefix.
          const auto prefix = mode == CommandMode::Blocking ? "blocking task failed: " : "command task failed: ";
          answer(error_answer(command_error_with_message(CommandErrorCode::Internal, prefix + ran.error())));
          return;
        }
        // Reached only after the job ran, so the optional was emplaced and the double dereference
        // is valid.
        answer(answer_from_outcome(**outcome));
      });
  return true;
}

}  // namespace lumivar::lib
