/*
 * Tests sending UI events: each UiEventKind maps to a fixed event name, and emit_event serialises
 * the payload to compact JSON and hands it to an emitter. When serialisation or delivery fails, it
 * logs a warning under the ipc::emit target instead and drops the event. CullEventSink and
 * ProgressSink wrap a shared emitter so cull and progress code can send events without naming
 * them.
 */
#include "lib/event_emitter.h"

#include <gtest/gtest.h>

#include "lib/event_emit.h"
#include "lib/logging.h"
#include "support/recording_event_emitter.h"

namespace lumivar::lib {
namespace {

using lumivar::testing::RecordedEvent;
using lumivar::testing::RecordingEventEmitter;

// Log sink that counts warnings from the emit target only, so unrelated log lines do not change
// the counts.
class WarnCounter final : public log::LineSink {
 public:
  void write_line(log::Level level, std::string_view target, std::string_view) override {
    if (level == log::Level::Warn && target == "ipc::emit") ++warnings;
  }
  int warnings = 0;
};

TEST(EventEmitter, EveryKindSendsItsNameWithThePayloadAsJson) {
  const std::pair<UiEventKind, std::string_view> table[] = {
      {UiEventKind::CullProgress, "cull-progress"},
      {UiEventKind::CullCancelled, "cull-cancelled"},
      {UiEventKind::CullFinished, "cull-finished"},
      {UiEventKind::IngestProgress, "ingest-progress"},
      {UiEventKind::ModelDownloadProgress, "model-download-progress"},
      {UiEventKind::GalleryPublishProgress, "gallery-publish-progress"},
      {UiEventKind::BridgeSendProgress, "bridge-send-progress"},
      {UiEventKind::BridgeInboxEvent, "bridge-inbox-event"},
      {UiEventKind::BridgeStatusEvent, "bridge-status-event"},
      {UiEventKind::BucketProgress, "bucket-progress"},
  };
  RecordingEventEmitter emitter;
  for (const auto& [kind, name] : table) {
    EXPECT_EQ(event_name(kind), name);
    // The key order b then a checks that the output keeps insertion order and is not sorted.
    emit_event(emitter, kind, json::OrderedJson{{"b", 1}, {"a", "x"}});
  }
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), std::size(table));
  for (size_t i = 0; i < events.size(); ++i) {
    // Events are recorded in emit order, one per kind, each with the same compact payload.
    EXPECT_EQ(events[i], (RecordedEvent{std::string(table[i].second), R"({"b":1,"a":"x"})"}));
  }
}

TEST(EventEmitter, UnserialisableOrUndeliverableEventsAreLoggedAndDropped) {
  auto counter = std::make_shared<WarnCounter>();
  // The sink is registered process-wide, so the test removes it again at the end.
  log::add_sink(counter);
  RecordingEventEmitter emitter;
  // A payload that fails to serialise is not sent, and exactly one warning is logged.
  emit_event(emitter, UiEventKind::IngestProgress, json::OrderedJson{{"file", std::string("\xff\xfe")}});
  EXPECT_TRUE(emitter.events().empty());
  EXPECT_EQ(counter->warnings, 1);

  // From here the recording emitter fails each send, so even a valid payload is dropped, with a
  // second warning.
  emitter.fail_with("web view gone");
  emit_event(emitter, UiEventKind::BucketProgress, json::OrderedJson::object());
  EXPECT_EQ(counter->warnings, 2);
  log::remove_sink(counter);
}

TEST(EventEmitter, CullSinkSendsProgressAndCancellation) {
  auto emitter = std::make_shared<RecordingEventEmitter>();
  const CullEventSink sink(emitter);
  // Cull events go out under the cull names, with each struct's own to_json as the payload.
  sink.on_progress(imaging::finalize::CullProgressEvent{.engagement_id = "e1", .completed_buckets = 1});
  sink.on_cancelled(imaging::finalize::CullCancelledEvent{.engagement_id = "e1", .completed_buckets = 2});
  // ProgressSink is tied to one kind when it is built and sends any JSON under that kind's name.
  const ProgressSink bucket(emitter, UiEventKind::BucketProgress);
  bucket.emit(json::OrderedJson{{"processed", 2}});
  const auto events = emitter->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "cull-progress");
  EXPECT_EQ(events[0].payload_json,
            json::dump_compact(imaging::finalize::CullProgressEvent{.engagement_id = "e1", .completed_buckets = 1}.to_json()));
  EXPECT_EQ(events[1].name, "cull-cancelled");
  EXPECT_EQ(events[1].payload_json,
            json::dump_compact(imaging::finalize::CullCancelledEvent{.engagement_id = "e1", .completed_buckets = 2}.to_json()));
  EXPECT_EQ(events[2], (RecordedEvent{"bucket-progress", R"({"processed":2})"}));
}

}  // namespace
}  // namespace lumivar::lib
