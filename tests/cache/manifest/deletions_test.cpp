// Photo deletions, with and without the caller's file action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "manifest_fixture.h"
#include "support/test_environment.h"

namespace lumivar::cache::manifest {
namespace {

using testing::sample_photo;
using Kind = TransactionalDeleteOutcome::Kind;

// The manifest is file-backed so a second connection can open it during a deletion. Each test
// starts with "rejected" (cull Rejected), "kept" (cull Kept) and "editor" (cull Kept but rejected
// by the editor).
class Deletions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Manifest::open(dir_ / "manifest.sqlite");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Held in an optional because the Manifest exists only once open succeeds inside SetUp, where
    // ASSERT can stop the test.
    m_.emplace(std::move(*opened));
    for (const char* id : {"rejected", "kept", "editor"}) {
      ASSERT_TRUE(m_->insert_photo(sample_photo(id)).has_value());
    }
    ASSERT_TRUE(m_->override_pick("rejected", CullDecision::Rejected).has_value());
    ASSERT_TRUE(m_->override_pick("kept", CullDecision::Kept).has_value());
    ASSERT_TRUE(m_->override_pick("editor", CullDecision::Kept).has_value());
    ASSERT_TRUE(m_->set_editor_rejected("editor", true).has_value());
  }

  // Presumes the lookup itself succeeds and reports only whether the row is there.
  bool exists(const std::string& id) { return m_->get_photo(id)->has_value(); }

  lumivar::testing::TempDir dir_;
  std::optional<Manifest> m_;
};

// A failing action is not an error of the call: the outcome has a value of kind RolledBack and
// carries the action's text.
TEST_F(Deletions, AFailingFileActionRollsTheDeletionBack) {
  int runs = 0;
  bool row_visible_to_others_during_action = false;
  auto outcome = m_->delete_photo_transactional("eng-1", "rejected", RejectedBy::Culling,
                                                [&]() -> std::expected<void, std::string> {
                                                  ++runs;
                                                  // Another connection still sees the row: nothing is committed yet.
                                                  auto other = Manifest::open(dir_ / "manifest.sqlite");
                                                  row_visible_to_others_during_action =
                                                      other && other->get_photo("rejected").value_or(std::nullopt);
                                                  return std::unexpected("trash unavailable");
                                                });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->kind, Kind::RolledBack);
  EXPECT_EQ(outcome->error_text, "trash unavailable");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(row_visible_to_others_during_action);
  EXPECT_TRUE(exists("rejected"));
  // The connection is usable again: no transaction was left open.
  EXPECT_TRUE(m_->set_photo_status("rejected", PhotoStatus::Edited).has_value());
}

// The action runs once, and its success commits the delete.
TEST_F(Deletions, ASucceedingFileActionCommitsTheDeletion) {
  int runs = 0;
  auto outcome = m_->delete_photo_transactional("eng-1", "rejected", RejectedBy::Culling,
                                                [&]() -> std::expected<void, std::string> {
                                                  ++runs;
                                                  return {};
                                                });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, Kind::Committed);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(exists("rejected"));
}

// Three mismatches are checked: a Kept photo, the wrong engagement, and a cull rejection asked for
// as an editor one. Each is reported as NoLongerMatches without running the action.
TEST_F(Deletions, APhotoThatNoLongerMatchesIsLeftAndTheActionNotRun) {
  int runs = 0;
  const FileAction count_runs = [&]() -> std::expected<void, std::string> {
    ++runs;
    return {};
  };
  EXPECT_EQ(m_->delete_photo_transactional("eng-1", "kept", RejectedBy::Culling, count_runs)->kind,
            Kind::NoLongerMatches);
  EXPECT_EQ(m_->delete_photo_transactional("eng-2", "rejected", RejectedBy::Culling, count_runs)->kind,
            Kind::NoLongerMatches);
  EXPECT_EQ(m_->delete_photo_transactional("eng-1", "rejected", RejectedBy::Editor, count_runs)->kind,
            Kind::NoLongerMatches);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(exists("kept") && exists("rejected"));

  // The editor's rejection counts whatever the cull verdict.
  EXPECT_EQ(m_->delete_photo_transactional("eng-1", "editor", RejectedBy::Editor, count_runs)->kind, Kind::Committed);
  EXPECT_FALSE(exists("editor"));
}

// Unknown ids, ids from another engagement and duplicates add nothing, so the list deletes 1 row.
// An empty list deletes 0.
TEST_F(Deletions, DeletesListedPhotosOfTheEngagementOnly) {
  ASSERT_TRUE(m_->insert_photo(sample_photo("foreign", "eng-2")).has_value());
  EXPECT_EQ(*m_->delete_photos_by_ids("eng-1", {}), 0u);
  EXPECT_EQ(*m_->delete_photos_by_ids("eng-1", {"kept", "ghost", "foreign", "kept"}), 1u);
  EXPECT_FALSE(exists("kept"));
  EXPECT_TRUE(exists("foreign"));
  EXPECT_TRUE(exists("rejected"));
}

}  // namespace
}  // namespace lumivar::cache::manifest
