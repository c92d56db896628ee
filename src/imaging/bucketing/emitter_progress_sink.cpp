/*
 * Forwards each bucketing progress report to the shared emitter as a BucketProgress UI event with
 * the event's JSON.
 */
#include "imaging/bucketing/emitter_progress_sink.h"

#include "lib/event_emit.h"

namespace lumivar::imaging::bucketing {

void EmitterBucketProgressSink::send(const BucketProgressEvent& event) {
  lib::emit_event(*emitter_, lib::UiEventKind::BucketProgress, event.to_json());
}

}  // namespace lumivar::imaging::bucketing
