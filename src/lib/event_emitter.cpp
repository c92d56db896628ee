/*
 * Maps each event kind to its fixed name and sends payloads through an EventEmitter, turning every
 * failure into a Warn log record instead of an error for the caller. emit_event serialises first
 * and then delivers. The cull wrappers only pick the kind and pass on the record's JSON.
 */
#include "lib/event_emitter.h"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::lib {
namespace {

// The order must match UiEventKind's numbering, because event_name indexes this table with the
// enum value: BucketProgress (9) is the tenth entry.
constexpr std::array<std::string_view, UI_EVENT_KIND_COUNT> EVENT_NAMES = {
    "cull-progress",         "cull-cancelled",         "cull-finished",
    "ingest-progress",       "model-download-progress", "gallery-publish-progress",
    "bridge-send-progress",  "bridge-inbox-event",     "bridge-status-event",
    "bucket-progress",
};

constexpr std::string_view LOG_TARGET = "ipc::emit";

}  // namespace

std::string_view event_name(UiEventKind kind) { return EVENT_NAMES.at(static_cast<size_t>(kind)); }

void emit_event(EventEmitter& emitter, UiEventKind kind, const json::OrderedJson& payload) {
  const std::string_view name = event_name(kind);
  std::string text;
  try {
    // Strict: a string that is not valid UTF-8 makes the payload unserialisable.
    text = payload.dump();
  } catch (const std::exception& e) {
    log::warn(LOG_TARGET, fmt::format("failed to emit {}: {}", name, e.what()));
    return;
  }
  // An exception thrown by the emitter is folded into the same error value as a returned failure,
  // so both end in one warning and nothing escapes to the caller.
  std::expected<void, std::string> sent;
  try {
    sent = emitter.emit(name, text);
  } catch (const std::exception& e) {
    sent = std::unexpected(std::string(e.what()));
  }
  if (!sent) log::warn(LOG_TARGET, fmt::format("failed to emit {}: {}", name, sent.error()));
}

void emit_cull_progress(EventEmitter& emitter, const imaging::finalize::CullProgressEvent& event) {
  emit_event(emitter, UiEventKind::CullProgress, event.to_json());
}

void emit_cull_cancelled(EventEmitter& emitter, const imaging::finalize::CullCancelledEvent& event) {
  emit_event(emitter, UiEventKind::CullCancelled, event.to_json());
}

void emit_cull_finished(EventEmitter& emitter, const imaging::finalize::CullFinishedEvent& event) {
  emit_event(emitter, UiEventKind::CullFinished, event.to_json());
}

}  // namespace lumivar::lib
