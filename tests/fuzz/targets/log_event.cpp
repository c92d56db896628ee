// Fuzz target of the front end's log records: the bytes are the JSON arguments of log_event. The
// decoder answers a record or an error with a message. Escaping (of the raw bytes, of tag and
// message) gives valid UTF-8 without any control character; uncut, it fits the cap and undoes to
// the text it was given; cut, it is a start of the uncut escape within the cap plus the "…" mark.
// Writing a record gives at most one line, without a line break, and none at level debug.
#include "commands/log_event/log_event.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.h"
#include "lib/logging.h"

namespace log_event = lumivar::commands::log_event;
namespace json = lumivar::json;
namespace logging = lumivar::log;

namespace {

constexpr std::string_view MARK = "\xe2\x80\xa6";

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The lines written since the last take.
class CaptureSink : public logging::LineSink {
 public:
  void write_line(logging::Level, std::string_view, std::string_view line) override {
    lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

CaptureSink& sink() {
  static const std::shared_ptr<CaptureSink> installed = [] {
    auto s = std::make_shared<CaptureSink>();
    logging::add_sink(s);
    return s;
  }();
  return *installed;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (byte == 0xE2 && next == 0x80 && i + 2 < text.size() &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      return true;
  }
  return false;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text an escaped one stands for; none when an escape is malformed.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const size_t close = text.find('}', i);
        if (i + 1 >= text.size() || text[i + 1] != '{' || close == std::string_view::npos)
          return std::nullopt;
        const std::string hex(text.substr(i + 2, close - i - 2));
        if (hex.empty() || hex.size() > 4) return std::nullopt;
        append_utf8(out, static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
        i = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void check_escape(std::string_view raw, size_t max_bytes) {
  const std::string escaped = log_event::escape_log_text(raw, max_bytes);
  const std::string whole = log_event::escape_log_text(raw, std::numeric_limits<size_t>::max());
  require(json::to_valid_utf8(escaped) == escaped && !has_control(escaped));
  if (escaped == whole && escaped.size() <= max_bytes) {
    require(unescape(escaped) == json::to_valid_utf8(raw));
  } else {
    const size_t kept = escaped.size() - MARK.size();
    require(escaped.ends_with(MARK) && kept <= max_bytes &&
            whole.starts_with(escaped.substr(0, kept)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_escape(text, size > 0 ? data[0] : 0);
  check_escape(text, log_event::MAX_MESSAGE_BYTES);

  auto value = json::parse_strict(text);
  if (!value) return 0;
  auto record = log_event::decode_log_event_args(*value);
  if (!record) {
    require(!record.error().message.empty());
    return 0;
  }
  check_escape(record->tag, log_event::MAX_TAG_BYTES);
  check_escape(record->message, log_event::MAX_MESSAGE_BYTES);
  CaptureSink& lines = sink();
  lines.lines.clear();
  log_event::write_log_event(*record);
  require(lines.lines.size() <= (record->level >= logging::Level::Info ? 1u : 0u));
  for (const std::string& line : lines.lines)
    require(line.find_first_of("\r\n") == std::string::npos);
  return 0;
}
