// The progress sink that bucketing passes started for the front end use: the refresh commands and
// the bucketing at the end of an ingest hand it to run_bucketing_pass, and every report goes out
// as the event "bucket-progress" with {"engagementId", "current", "total"}.
#pragma once

#include <memory>

#include "imaging/bucketing/bucketing_pass.h"

namespace lumivar::lib {
class EventEmitter;
}

namespace lumivar::imaging::bucketing {

// A failed delivery is logged on the emitting path and dropped; the pass never sees it.
// Thread-safe.
class EmitterBucketProgressSink final : public BucketProgressSink {
 public:
  // Shares the program's emitter, so a sink kept by a task never outlives it.
  explicit EmitterBucketProgressSink(std::shared_ptr<lib::EventEmitter> emitter)
      : emitter_(std::move(emitter)) {}
  void send(const BucketProgressEvent& event) override;

 private:
  std::shared_ptr<lib::EventEmitter> emitter_;
};

}  // namespace lumivar::imaging::bucketing
