// log_event: the front end's own records in the program's log, next to the backend's. A record
// has a level (debug, info, warn, error), a tag that becomes the bracketed target of the line, a
// message and an optional JSON `meta` written after it as compact JSON with sorted keys. One call
// writes at most one line: line breaks and other control characters in tag and message are
// escaped, both are capped in length, and the user's home folder is redacted from the tag as
// from the text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::lib {
class CommandRegistry;
}

namespace lumivar::commands::log_event {

// Longest tag written, in bytes; a longer one is cut at a character boundary and marked "…".
inline constexpr size_t MAX_TAG_BYTES = 128;
// Longest message (and longest rendered meta) written, in bytes, likewise.
inline constexpr size_t MAX_MESSAGE_BYTES = 8192;

// One front-end record. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct LogEventArgs {
  log::Level level = log::Level::Info;
  std::string tag;
  std::string message;
  json::Json meta;  // null when absent
};

// Decodes {"level", "tag", "message", "meta"?} (other keys ignored) or [level, tag, message,
// meta?]. The level is exactly "debug", "info", "warn" or "error". Errors: the decoder's texts.
std::expected<LogEventArgs, json::JsonError> decode_log_event_args(const json::Json& value);

// `text` with "\" written "\\", line feed, carriage return and tab as "\n", "\r", "\t", and every
// other control character (C0, DEL, C1, U+2028, U+2029) as "\u{hex}"; then cut to `max_bytes` at a
// character boundary, with "…" appended when cut.
std::string escape_log_text(std::string_view text, size_t max_bytes);

// Writes the record when the logger admits its level: target = the escaped, capped and redacted
// tag; text = the escaped message, one space, and meta as compact JSON with sorted keys.
void write_log_event(const LogEventArgs& args);

// Registers log_event (`args`).
void register_log_event_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands::log_event
