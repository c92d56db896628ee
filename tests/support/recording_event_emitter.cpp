/*
 * Records emitted events under a mutex for later inspection. While fail_with has set a non-empty
 * text, each emit returns that text and records nothing.
 */
#include "support/recording_event_emitter.h"

namespace lumivar::testing {

std::expected<void, std::string> RecordingEventEmitter::emit(std::string_view name, std::string_view payload_json) {
  std::scoped_lock lock(mutex_);
  if (!failure_.empty()) return std::unexpected(failure_);
  events_.push_back(RecordedEvent{std::string(name), std::string(payload_json)});
  return {};
}

std::vector<RecordedEvent> RecordingEventEmitter::events() const {
  std::scoped_lock lock(mutex_);
  return events_;
}

void RecordingEventEmitter::fail_with(std::string text) {
  std::scoped_lock lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace lumivar::testing
