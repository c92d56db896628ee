// Transactions that read before they write, while another connection holds the write lock: each
// waits for the lock (up to the busy timeout) instead of failing busy at once, and then reads
// what the other writer committed meanwhile.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "manifest_fixture.h"
#include "support/test_environment.h"

namespace lumivar::cache::manifest {
namespace {

using testing::exec_on;
using testing::query_text;
using testing::sample_photo;

template <class T>
std::string error_text(const std::expected<T, ManifestError>& result) {
  return result ? std::string() : result.error().message();
}

TEST(ManifestWriteLock, TransactionsThatReadFirstWaitForAnotherWriterAndSeeItsWrite) {
  struct Case {
    std::string name;
    std::string held_write;  // done by the other connection while it holds the lock
    std::function<std::string(Manifest&)> run;  // "" on success, else the error text
    std::string check_sql;
    std::string expected;
  };
  const Case cases[] = {
      {"reset_cull_state_for_engagement", "UPDATE photos SET cull_decision = 'kept' WHERE id = 'b'",
       [](Manifest& m) { return error_text(m.reset_cull_state_for_engagement("eng-1")); },
       "SELECT group_concat(cull_decision) || ' ' || (SELECT state FROM engagement_state) "
       "FROM (SELECT cull_decision FROM photos ORDER BY id)",
       "pending,pending collecting"},
      // The sibling that the other writer made a keeper of the same burst is demoted.
      {"override_pick kept",
       "UPDATE photos SET bucket_student_id = 's1', burst_index = 1, cull_decision = 'kept' WHERE "
       "id = 'b'",
       [](Manifest& m) { return error_text(m.override_pick("a", CullDecision::Kept)); },
       "SELECT group_concat(cull_decision) FROM (SELECT cull_decision FROM photos ORDER BY id)",
       "kept,rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumivar::testing::TempDir dir;
    const auto path = dir / "manifest.sqlite";
    auto writer = Manifest::open(path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->ensure_engagement_state("eng-1").has_value());
    ASSERT_TRUE(writer->set_engagement_state("eng-1", EngagementStateKind::Finalizing, std::nullopt)
                    .has_value());
    for (const char* id : {"a", "b"})
      ASSERT_TRUE(writer->insert_photo(sample_photo(id)).has_value());
    exec_on(*writer, "UPDATE photos SET bucket_student_id = 's1', burst_index = 1 WHERE id = 'a'");

    auto holder = Manifest::open(path);
    ASSERT_TRUE(holder.has_value());
    exec_on(*holder, "BEGIN IMMEDIATE; " + c.held_write);
    auto outcome = std::async(std::launch::async, [&] { return c.run(*writer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the operation is waiting now
    exec_on(*holder, "COMMIT");
    EXPECT_EQ(outcome.get(), "");
    EXPECT_EQ(query_text(*writer, c.check_sql), c.expected);
  }
}

}  // namespace
}  // namespace lumivar::cache::manifest
