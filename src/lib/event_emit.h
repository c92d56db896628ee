// Sending events: emit_event and the progress sinks that subsystems hand to their workers.
// A payload record is turned into JSON by its owner (an OrderedJson, whose key order is kept)
// and sent under its kind's name. Sending never fails towards the caller: an event that cannot
// be serialised or delivered is logged at Warn (target "ipc::emit", "failed to emit {}: {}")
// and dropped, so progress reporting never aborts the work that reports.
//
// Owners of payload records add their typed wrappers here, next to the kind they send, e.g.
//   void emit_ingest_progress(EventEmitter& e, const IngestProgress& p)
//   { emit_event(e, UiEventKind::IngestProgress, ingest_progress_json(p)); }
// and a sink class bound to that wrapper where worker code reports through one.
#pragma once

#include <memory>

#include "imaging/finalize/cull_outcome.h"
#include "json/strict_json.h"
#include "lib/event_emitter.h"

namespace lumivar::lib {

// Serialises `payload` and sends it under the name of `kind`. Never fails; stateless; any
// thread.
void emit_event(EventEmitter& emitter, UiEventKind kind, const json::OrderedJson& payload);

// The typed wrappers of the payloads that exist so far.
void emit_cull_progress(EventEmitter& emitter, const imaging::finalize::CullProgressEvent& event);
void emit_cull_cancelled(EventEmitter& emitter, const imaging::finalize::CullCancelledEvent& event);
// Sent once by the cull task when it ends; never through a sink.
void emit_cull_finished(EventEmitter& emitter, const imaging::finalize::CullFinishedEvent& event);

// A sink bound to one event kind: the object handed to worker code so that it never deals with
// the emitter or an event name itself. Holds no mutable state.
// Thread-safe.
class ProgressSink {
 public:
  // Shares the emitter with the program (and every other sink) so that a sink kept by a
  // background task never outlives the emitter it sends through.
  ProgressSink(std::shared_ptr<EventEmitter> emitter, UiEventKind kind)
      : emitter_(std::move(emitter)), kind_(kind) {}

  void emit(const json::OrderedJson& payload) const { emit_event(*emitter_, kind_, payload); }
  UiEventKind kind() const { return kind_; }

 private:
  std::shared_ptr<EventEmitter> emitter_;
  UiEventKind kind_;
};

// The sink of the culling run: progress ("cull-progress") and cancellation ("cull-cancelled").
// "cull-finished" is sent by the cull task directly, never through this sink.
// Thread-safe.
class CullEventSink {
 public:
  explicit CullEventSink(std::shared_ptr<EventEmitter> emitter) : emitter_(std::move(emitter)) {}

  void on_progress(const imaging::finalize::CullProgressEvent& event) const { emit_cull_progress(*emitter_, event); }
  void on_cancelled(const imaging::finalize::CullCancelledEvent& event) const {
    emit_cull_cancelled(*emitter_, event);
  }

 private:
  // Shared with the program, as in ProgressSink.
  std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace lumivar::lib
