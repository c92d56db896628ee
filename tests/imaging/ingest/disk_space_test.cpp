/*
 * Checks the disk-space estimate of an ingest: the footprint arithmetic and verdict of
 * compute_footprint in reference and copy mode, how verify_ingest_disk_space counts only the space
 * an ordinary user can fill, and how a path is matched to its mounted volume. The filesystem and
 * mount sources are replaced by fakes through the testing hooks and reset afterwards, except in
 * the last test, which probes a real temporary folder.
 */
#include "imaging/ingest/disk_space.h"

#include <gtest/gtest.h>

#include "support/test_environment.h"

namespace lumivar::imaging::ingest {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ComputeFootprint, ReferenceModeVerdicts) {
  struct Case {
    uint32_t photos;
    uint64_t available;
    DiskSufficiency want;
  };
  // Reference mode needs 500,000 bytes per photo, so 1000 photos need 500,000,000; zero photos
  // with one byte under 5 GiB (5,368,709,119) or with nothing free are still Tight, not
  // Insufficient.
  const Case cases[] = {
      {1000, 6'000'000'000, DiskSufficiency::Ok},
      {1000, 5'800'000'000, DiskSufficiency::Tight},
      {1000, 400'000'000, DiskSufficiency::Insufficient},
      {0, 5'368'709'119, DiskSufficiency::Tight},
      {0, 0, DiskSufficiency::Tight},
  };
  for (const auto& c : cases) {
    const auto f = compute_footprint(FootprintMode::Reference, c.photos, 777, std::nullopt, {"/", c.available});
    EXPECT_EQ(f.sufficiency, c.want) << c.photos << " " << c.available;
    EXPECT_EQ(f.total_required_bytes, c.photos * 500'000ull);
    EXPECT_EQ(f.headroom_bytes, MIN_HEADROOM_BYTES);
    EXPECT_EQ(f.total_source_bytes, 777u);
    EXPECT_FALSE(f.staging_volume.has_value());
  }
}

TEST(ComputeFootprint, CopyModeOnOneAndTwoVolumes) {
  // One mount for both staging and app data: the requirement is the 60,000,000,000 source bytes
  // plus 1000 × 500,000 = 60,500,000,000, the headroom is a tenth of that, and all of it lies on
  // the one volume.
  const auto same = compute_footprint(FootprintMode::Copy, 1000, 60'000'000'000, VolumeProbe{"/", 100'000'000'000},
                                      VolumeProbe{"/", 1});
  EXPECT_EQ(same.total_required_bytes, 60'500'000'000u);
  EXPECT_EQ(same.headroom_bytes, 6'050'000'000u);
  EXPECT_FALSE(same.staging_volume.has_value());
  EXPECT_EQ(same.app_data_volume.required_bytes, 60'500'000'000u);
  EXPECT_EQ(same.app_data_volume.available_bytes, 100'000'000'000u);  // the staging probe's figure
  EXPECT_EQ(same.sufficiency, DiskSufficiency::Ok);

  // On two volumes the sources go to the card volume and the 500,000,000-byte per-photo share goes
  // to app data; 62,000,000,000 available against 60,000,000,000 required gives Tight.
  const auto two = compute_footprint(FootprintMode::Copy, 1000, 60'000'000'000, VolumeProbe{"/media/card", 62'000'000'000},
                                     VolumeProbe{"/", 100'000'000'000});
  ASSERT_TRUE(two.staging_volume.has_value());
  EXPECT_EQ(two.staging_volume->required_bytes, 60'000'000'000u);
  EXPECT_EQ(two.app_data_volume.required_bytes, 500'000'000u);
  EXPECT_EQ(two.sufficiency, DiskSufficiency::Tight);
  EXPECT_EQ(two.to_json_text(),
            R"({"mode":"copy","photoCount":1000,"totalSourceBytes":60000000000,"totalRequiredBytes":60500000000,)"
            R"("headroomBytes":6050000000,"stagingVolume":{"mount":"/media/card","requiredBytes":60000000000,)"
            R"("availableBytes":62000000000},"appDataVolume":{"mount":"/","requiredBytes":500000000,)"
            R"("availableBytes":100000000000},"sufficiency":"tight"})");
}

TEST(ComputeFootprint, SaturatesInsteadOfOverflowing) {
  // Source bytes of kMax plus the photo share would wrap around; the total stops at kMax instead.
  const auto f = compute_footprint(FootprintMode::Copy, 0, kMax, VolumeProbe{"/", 0}, VolumeProbe{"/", 0});
  EXPECT_EQ(f.total_required_bytes, kMax);
  EXPECT_EQ(f.headroom_bytes, 184'467'440'737'095'516u);
}

// A volume whose free blocks are nearly all reserved for the superuser: 12 GB free, 409.6 MB
// available to an ordinary user.
std::optional<FilesystemSpace> nearly_full(const std::string&) { return FilesystemSpace{4096, 3'000'000, 100'000}; }

TEST(VerifyIngestDiskSpace, CountsOnlyTheSpaceAnOrdinaryUserCanFill) {
  testing::TempDir dir;
  // The fake source is reset before any assertion, so a failing ASSERT cannot leave it in place
  // for later tests.
  set_filesystem_space_source_for_testing(nearly_full);
  auto probe = probe_volume(dir.path());
  // Both folders lie on one volume: 1,000,000,000 source bytes plus 10 × 500,000 = 1,005,000,000
  // required, against 409,600,000 available.
  auto check = verify_ingest_disk_space(FootprintMode::Copy, 10, 1'000'000'000, dir.path(), dir.path());
  set_filesystem_space_source_for_testing(nullptr);

  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  EXPECT_EQ(probe->available_bytes, 409'600'000u);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().kind, ImagingErrorKind::InsufficientDiskSpace);
  EXPECT_EQ(check.error().required_bytes, 1'005'000'000u);
  EXPECT_EQ(check.error().available_bytes, 409'600'000u);
}

// Free space equal to the length of the mount's text, so each mount gets its own figure.
uint64_t fake_free(const std::string& mount) { return mount.size(); }

TEST(ProbeVolume, PicksTheDeepestComponentPrefix) {
  // The list holds a repeated mount and a longer name that merely begins the same way:
  // /media/CardX does not contain /media/Card/..., and /media/CardY/x falls back to the root.
  const std::vector<std::string> mounts = {"/", "/media/Card", "/media/CardX", "/media/Card"};
  auto p = probe_volume_in_for_testing("/media/Card/DCIM/100CANON", mounts, fake_free);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->mount, "/media/Card");
  EXPECT_EQ(probe_volume_in_for_testing("/media/CardY/x", mounts, fake_free)->mount, "/");
  EXPECT_EQ(probe_volume_in_for_testing("/x", {}, fake_free).error().message(),
            "Failed to resolve path: the system's disk list was empty (path: /x)");
  EXPECT_EQ(probe_volume_in_for_testing("/x", {"/media"}, fake_free).error().message(),
            "Failed to resolve path: no mounted volume contains path: /x");
}

TEST(ProbeVolume, FindsTheRealVolumeOfATempFolder) {
  testing::TempDir dir;
  auto p = probe_volume(dir.path());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(dir.path().string().starts_with(p->mount)) << p->mount;
  EXPECT_GT(p->available_bytes, 0u);
}

}  // namespace
}  // namespace lumivar::imaging::ingest
