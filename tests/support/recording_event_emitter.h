// An event emitter for tests: keeps every event it is given, in order, and can be told to refuse
// deliveries.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/event_emitter.h"

namespace lumivar::testing {

struct RecordedEvent {
  std::string name;
  std::string payload_json;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// Thread-safe.
class RecordingEventEmitter final : public lib::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string_view payload_json) override;

  std::vector<RecordedEvent> events() const;
  // When set, every later emit fails with this text and records nothing.
  void fail_with(std::string text);

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::string failure_;
};

}  // namespace lumivar::testing
