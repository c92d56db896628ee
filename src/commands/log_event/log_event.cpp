/*
 * Decodes a front-end log record given either as an object or as a 3 to 4 element array, then
 * writes it as one log line. Tag and message go through escape_controls, which first makes the
 * text valid UTF-8, then walks it one character at a time, escapes breaks and control characters,
 * and stops with "…" once the next piece would pass the cap. The escaped tag is then redacted.
 * Meta is dumped as compact JSON and goes through the same walk without backslash escaping.
 * log_event_command joins decode and write and answers null.
 */
#include "commands/log_event/log_event.h"

#include <fmt/format.h>

#include "error_redaction/error_redaction.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"

namespace lumivar::commands::log_event {
namespace {

// Appended only once the cap is hit, and `out` is at most max_bytes before that, so a cut result
// can be up to max_bytes plus these three bytes long.
constexpr std::string_view TRUNCATION_MARK = "\xe2\x80\xa6";  // "…"
constexpr size_t MIN_ARRAY_FIELDS = 3;
constexpr size_t MAX_ARRAY_FIELDS = 4;

// Only the four exact lowercase words pass; "Info" or "warning" fall through to the
// unknown-variant error, which quotes the text it got.
std::expected<log::Level, json::JsonError> decode_level(const json::Json& value) {
  auto text = json::as_string(value);
  if (!text) return std::unexpected(text.error());
  if (*text == "debug") return log::Level::Debug;
  if (*text == "info") return log::Level::Info;
  if (*text == "warn") return log::Level::Warn;
  if (*text == "error") return log::Level::Error;
  return std::unexpected(json::JsonError{fmt::format(
      "unknown variant `{}`, expected one of `debug`, `info`, `warn`, `error`", *text)});
}

// The fields decode in the order level, tag, message, so the first one that fails gives the error.
// A null `meta` pointer, meaning the field is absent, becomes a default Json.
std::expected<LogEventArgs, json::JsonError> decode_fields(const json::Json& level,
                                                           const json::Json& tag,
                                                           const json::Json& message,
                                                           const json::Json* meta) {
  auto l = decode_level(level);
  if (!l) return std::unexpected(l.error());
  auto t = json::as_string(tag);
  if (!t) return std::unexpected(t.error());
  auto m = json::as_string(message);
  if (!m) return std::unexpected(m.error());
  return LogEventArgs{*l, std::move(*t), std::move(*m), meta != nullptr ? *meta : json::Json()};
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
size_t sequence_length(unsigned char lead) {
  // Lead bytes are sorted by their high bits, for example 0xE2 & 0xF0 == 0xE0 gives 3. Any byte
  // matching none of the first three tests, including 0x80–0xBF and 0xF8 and above, gives 4, and
  // the caller clamps that to the bytes left.
  return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
}

uint32_t decode_code_point(std::string_view text, size_t at, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0);
  // 0x7F >> length keeps the lead's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
  // Example: E2 80 A6 gives 0x2, then 0x80, then (0x80 << 6) | 0x26 = 0x2026.
  uint32_t cp = byte(0) & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

bool is_control(uint32_t cp) {
  // Control here means C0 (below 0x20), DEL and C1 (0x7F–0x9F), plus U+2028 and U+2029.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Escapes control characters (and, with `escape_backslash`, the backslash) and caps the result.
std::string escape_controls(std::string_view raw, size_t max_bytes, bool escape_backslash) {
  const std::string text = json::to_valid_utf8(raw);
  std::string out;
  for (size_t at = 0; at < text.size();) {
    // Clamped so that a sequence cut short at the end of the text is never read past its last
    // byte.
    const size_t length =
        std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    const uint32_t cp = decode_code_point(text, at, length);
    std::string piece;
    if (cp == '\\' && escape_backslash)
      piece = "\\\\";
    else if (cp == '\n')
      piece = "\\n";
    else if (cp == '\r')
      piece = "\\r";
    else if (cp == '\t')
      piece = "\\t";
    else if (is_control(cp))
      piece = fmt::format("\\u{{{:x}}}", cp);
    else
      piece = text.substr(at, length);
    // The test is made on whole pieces, so an escape is never split and a multi-byte character is
    // never cut. Example: with max_bytes 5 and out "abcd", the 2-byte piece "\n" stops the walk
    // and gives "abcd…".
    if (out.size() + piece.size() > max_bytes) {
      out += TRUNCATION_MARK;
      return out;
    }
    out += piece;
    at += length;
  }
  return out;
}

// A record below the logger's level is dropped inside write_log_event, and the command still
// answers null.
lib::CommandOutcome log_event_command(lib::CommandContext&, const lib::CommandArgs& args) {
  auto record = args.decode<LogEventArgs>("args", decode_log_event_args);
  if (!record) return std::unexpected(record.error());
  write_log_event(*record);
  return nullptr;
}

}  // namespace

std::expected<LogEventArgs, json::JsonError> decode_log_event_args(const json::Json& value) {
  // The array form is positional: level, tag, message, then an optional meta. A length outside
  // 3..4 is refused with the count it had.
  if (value.is_array()) {
    if (value.size() < MIN_ARRAY_FIELDS || value.size() > MAX_ARRAY_FIELDS) {
      return std::unexpected(json::JsonError{
          fmt::format("invalid length {}, expected 3 or 4 elements in sequence", value.size())});
    }
    return decode_fields(value[0], value[1], value[2],
                         value.size() == MAX_ARRAY_FIELDS ? &value[3] : nullptr);
  }
  // In the object form, keys other than these four are never looked at. A missing required key
  // fails in the order level, tag, message.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct LogEventArgs"));
  auto level = json::required_field(value, "level");
  if (!level) return std::unexpected(level.error());
  auto tag = json::required_field(value, "tag");
  if (!tag) return std::unexpected(tag.error());
  auto message = json::required_field(value, "message");
  if (!message) return std::unexpected(message.error());
  auto meta = json::optional_field(value, "meta");
  if (!meta) return std::unexpected(meta.error());
  return decode_fields(**level, **tag, **message, *meta);
}

std::string escape_log_text(std::string_view raw, size_t max_bytes) {
  return escape_controls(raw, max_bytes, true);
}

void write_log_event(const LogEventArgs& args) {
  // A disabled level returns before any escaping, redaction or dumping is done.
  if (!log::is_enabled(args.level)) return;
  const std::string tag =
      error_redaction::redact_to_string(escape_log_text(args.tag, MAX_TAG_BYTES));
  // meta is JSON already (keys sorted, since nlohmann's object is a std::map, and texts
  // JSON-escaped): its backslashes stay as they are.
  const std::string meta = escape_controls(json::dump_compact(args.meta), MAX_MESSAGE_BYTES, false);
  // The message and meta are each capped at MAX_MESSAGE_BYTES on their own, so the line text can
  // reach about twice that, plus the space and the marks.
  log::write(args.level, tag,
             fmt::format("{} {}", escape_log_text(args.message, MAX_MESSAGE_BYTES), meta));
}

void register_log_event_commands(lib::CommandRegistry& registry) {
  // Registered as Blocking, so escaping and writing run off the calling side.
  registry.add("log_event", lib::CommandMode::Blocking, log_event_command);
}

}  // namespace lumivar::commands::log_event
