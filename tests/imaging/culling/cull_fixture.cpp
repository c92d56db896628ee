/*
 * Supports the cull tests by writing preview files, seeding photos into a manifest, reading rows
 * back and recording cull events. Previews are painted in memory and then written as binary PPM
 * with seeded per-pixel noise, so the same arguments always give the same file. Seeding inserts
 * each photo and then assigns its bucket. Helpers that fail record a gtest failure and return
 * early or return a default row rather than throwing. The recording sink guards its call list with
 * a mutex, so a cull thread can append while the test thread reads a copy.
 */
#include "cull_fixture.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "json/strict_json.h"

namespace lumivar::testing {

void write_preview(const std::filesystem::path& path, uint32_t width, uint32_t height,
                   Rgb background, const std::vector<PaintedRect>& rects, uint32_t noise,
                   uint32_t seed) {
  std::vector<Rgb> pixels(static_cast<size_t>(width) * height, background);
  for (const PaintedRect& rect : rects) {
    // Each rectangle is clipped to the image with std::min, and later rectangles overwrite earlier
    // ones where they overlap.
    for (uint32_t y = rect.y; y < std::min(height, rect.y + rect.height); ++y) {
      for (uint32_t x = rect.x; x < std::min(width, rect.x + rect.width); ++x) {
        pixels[static_cast<size_t>(y) * width + x] = rect.colour;
      }
    }
  }
  // The generator is seeded per call, so a given seed reproduces the same noise and different
  // seeds give frames that differ only in noise.
  std::mt19937 random(seed);
  auto jitter = [&](uint8_t v) {
    if (noise == 0) return v;
    // With noise 6 this is random() % 13 - 6, a delta in -6..6; the clamp keeps the sum a byte, so
    // 252 + 6 gives 255.
    const int delta = static_cast<int>(random() % (2 * noise + 1)) - static_cast<int>(noise);
    return static_cast<uint8_t>(std::clamp(static_cast<int>(v) + delta, 0, 255));
  };
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (const Rgb& p : pixels) {
    // Braced initialisers are evaluated left to right, so the generator is drawn for r, g and b of
    // each pixel in row order.
    const uint8_t bytes[3] = {jitter(p.r), jitter(p.g), jitter(p.b)};
    out.write(reinterpret_cast<const char*>(bytes), 3);
  }
  // A failed ASSERT here only returns from this helper; the calling test carries on with the
  // failure recorded.
  ASSERT_TRUE(out.good()) << path;
}

void seed_photos(cache::manifest::Manifest& manifest, const std::string& engagement_id,
                 const std::vector<SeedPhoto>& photos) {
  for (const SeedPhoto& seed : photos) {
    cache::manifest::NewPhoto photo;
    photo.id = seed.id;
    photo.engagement_id = engagement_id;
    // Staging and thumbnail paths are made from the id alone, and the EXIF is an empty object.
    photo.staging_path = "/staging/" + seed.id + ".jpg";
    photo.thumbnail_path = "/thumbnails/" + seed.id + ".jpg";
    photo.preview_path = seed.preview_path;
    photo.capture_time = seed.capture_time;
    photo.camera_serial = seed.camera_serial;
    photo.exif_json = "{}";
    ASSERT_TRUE(manifest.insert_photo(photo).has_value()) << seed.id;
    // A SeedPhoto whose confidence is nullopt gets no bucket assignment call at all.
    if (seed.confidence) {
      ASSERT_TRUE(
          manifest.update_bucket_assignment(seed.id, seed.student, *seed.confidence).has_value());
    }
  }
}

cache::manifest::PhotoRow photo_row(cache::manifest::Manifest& manifest,
                                    const std::string& photo_id) {
  auto row = manifest.get_photo(photo_id);
  // get_photo yields an expected holding an optional, so both the query and the row must be
  // present; otherwise a default PhotoRow is returned after the failure is recorded.
  EXPECT_TRUE(row.has_value() && row->has_value()) << photo_id;
  return row.has_value() && row->has_value() ? **row : cache::manifest::PhotoRow{};
}

imaging::culling::ModelPaths stand_in_model_paths() {
  // LUMIVAR_BINARY_DIR must be defined at build time; the model files are read from its
  // test-models directory.
  const std::filesystem::path dir = std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models";
  return imaging::culling::ModelPaths{
      dir / "centerface.onnx", dir / "face_landmark_with_attention.onnx",
      dir / "open_closed_eye.onnx", dir / "expression.onnx", std::nullopt};
}

void RecordingCullSink::on_progress(const imaging::finalize::CullProgressEvent& update) {
  std::lock_guard lock(mutex_);
  calls_.push_back("progress " + json::dump_compact(update.to_json()));
}

void RecordingCullSink::on_cancelled(std::string_view engagement_id, uint64_t completed_buckets) {
  // The event is built before taking the lock, so only the append is serialised.
  const imaging::finalize::CullCancelledEvent event{std::string(engagement_id), completed_buckets};
  std::lock_guard lock(mutex_);
  calls_.push_back("cancelled " + json::dump_compact(event.to_json()));
}

std::vector<std::string> RecordingCullSink::calls() const {
  // Returns a copy taken under the lock, so the caller never reads the vector while a cull thread
  // appends to it.
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace lumivar::testing
