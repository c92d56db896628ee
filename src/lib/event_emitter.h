// Events: the named messages through which long-running work reports to the web front end.
// The list of event kinds is closed; each kind has one fixed name. Every event leaves the
// process through an EventEmitter, which the windowed program implements on top of the web view
// and which tests replace with a recording one. Payloads are JSON text; "lib/event_emit.h" turns
// payload records into that text and sends them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumivar::lib {

// Numbered in this order; the number indexes the table of names.
enum class UiEventKind : uint8_t {
  CullProgress = 0,            // "cull-progress"
  CullCancelled = 1,           // "cull-cancelled"
  CullFinished = 2,            // "cull-finished"
  IngestProgress = 3,          // "ingest-progress"
  ModelDownloadProgress = 4,   // "model-download-progress"
  GalleryPublishProgress = 5,  // "gallery-publish-progress"
  BridgeSendProgress = 6,      // "bridge-send-progress"
  BridgeInboxEvent = 7,        // "bridge-inbox-event"
  BridgeStatusEvent = 8,       // "bridge-status-event"
  BucketProgress = 9,          // "bucket-progress"
};

inline constexpr size_t UI_EVENT_KIND_COUNT = 10;

// The event name of `kind`, such as "ingest-progress".
std::string_view event_name(UiEventKind kind);

// The application-wide delivery of events to the front end. Implementations may be called from
// any thread at once and must be thread-safe.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Delivers one event; `payload_json` is the payload as JSON text. Errors: a text describing
  // why the event could not be delivered.
  virtual std::expected<void, std::string> emit(std::string_view name, std::string_view payload_json) = 0;
};

// An emitter that drops every event, for programs and tests that have no front end.
// Thread-safe.
class NullEventEmitter final : public EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

}  // namespace lumivar::lib
