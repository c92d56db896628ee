// Cull throughput: culls a seeded engagement of real 1600-pixel previews with the stand-in vision
// models and reports photos per second and peak memory, next to the floor: decoding the same
// previews alone with the same decoder on the same data-parallel pool.
//
//   bench_cull [--photos N] [--buckets B] [--models DIR] [--source JPEG] [--keep DIR]
//
// The previews are made from the source photo (default: the MATE "Elephants" background from
// `scripts/install-deps.sh --bench`): each is the photo resized to 1600 pixels wide, shifted and
// brightened a little per photo so that previews and bursts differ, with two face marks for the
// stand-in detector. Every fourth photo starts a burst of three frames 400 ms apart.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <vips/vips.h>

#include "cache/manifest/manifest.h"
#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/run.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "imaging/timing/timing.h"
#include "lib/app_state.h"
#include "time_fmt/time_fmt.h"

namespace {

namespace fs = std::filesystem;
using namespace lumivar;

constexpr uint32_t PREVIEW_WIDTH_PX = 1600;
// Faces painted into every preview for the stand-in detector.
constexpr int FACES_PER_PREVIEW = 2;

struct Options {
  uint32_t photos = 500;
  uint32_t buckets = 20;
  fs::path models;
  fs::path source = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";
  std::optional<fs::path> keep;
};

// Peak resident memory since the last reset, in KiB (VmHWM of /proc/self/status).
uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Starts a new peak-memory measurement from the current resident size.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

class NullSink final : public imaging::culling::CullEventSink {
 public:
  void on_progress(const imaging::finalize::CullProgressEvent&) override {}
  void on_cancelled(std::string_view, uint64_t) override {}
};

// Writes `count` previews into `dir`; returns their paths.
std::vector<fs::path> make_previews(const Options& options, const fs::path& dir) {
  VipsImage* source = nullptr;
  if (vips_thumbnail(options.source.c_str(), &source, static_cast<int>(PREVIEW_WIDTH_PX + 64),
                     nullptr) != 0) {
    std::fprintf(stderr, "cannot read %s: %s\n", options.source.c_str(), vips_error_buffer());
    std::exit(1);
  }
  // Rendered once into memory, so that every task reads it in any order.
  VipsImage* rendered = vips_image_copy_memory(source);
  g_object_unref(source);
  source = rendered;
  if (source == nullptr) std::exit(1);
  std::vector<fs::path> paths(options.photos);
  tbb::parallel_for(uint32_t{0}, options.photos, [&](uint32_t i) {
    // A burst's frames share a layout; other photos move by a few pixels and change brightness.
    const uint32_t layout = i - (i % 4 < 3 ? i % 4 : 0);
    const int dx = static_cast<int>((layout * 37) % 64);
    const int dy = static_cast<int>((layout * 23) % 32);
    const double gain = 0.8 + 0.4 * static_cast<double>((layout * 7) % 11) / 10.0;
    VipsImage* cropped = nullptr;
    VipsImage* lit = nullptr;
    const int height = vips_image_get_height(source) - 32;
    paths[i] = dir / fmt::format("p{:04}.jpg", i);
    // The stand-in detector takes every 4x4 block whose red mean is above 0.3 of full scale for a
    // face; the red channel is kept below that so that only the painted marks are faces.
    const double scale[3] = {0.28 * gain, gain, gain};
    const double offset[3] = {0.0, static_cast<double>(i % 4), static_cast<double>(i % 4)};
    if (vips_crop(source, &cropped, dx, dy, static_cast<int>(PREVIEW_WIDTH_PX), height, nullptr) !=
            0 ||
        vips_linear(cropped, &lit, scale, offset, 3, "uchar", TRUE, nullptr) != 0) {
      std::fprintf(stderr, "cannot render %s: %s\n", paths[i].c_str(), vips_error_buffer());
      std::exit(1);
    }
    VipsImage* canvas = vips_image_copy_memory(lit);
    double white[3] = {255.0, 255.0, 255.0};
    for (int face = 0; face < FACES_PER_PREVIEW; ++face) {
      const int x = 400 + 500 * face + 4 * static_cast<int>(layout % 8);
      const int y = 300 + 4 * static_cast<int>(layout % 5);
      if (canvas == nullptr ||
          vips_draw_rect(canvas, white, 3, x, y, 4, 4, "fill", TRUE, nullptr) != 0) {
        std::fprintf(stderr, "cannot paint %s: %s\n", paths[i].c_str(), vips_error_buffer());
        std::exit(1);
      }
    }
    if (vips_jpegsave(canvas, paths[i].c_str(), "Q", 85, nullptr) != 0) {
      std::fprintf(stderr, "cannot write %s: %s\n", paths[i].c_str(), vips_error_buffer());
      std::exit(1);
    }
    g_object_unref(canvas);
    g_object_unref(lit);
    g_object_unref(cropped);
  });
  g_object_unref(source);
  return paths;
}

void seed_engagement(cache::manifest::Manifest& manifest, const std::vector<fs::path>& previews,
                     uint32_t buckets) {
  const int64_t start_s = 1'777'000'000;
  for (size_t i = 0; i < previews.size(); ++i) {
    cache::manifest::NewPhoto photo;
    photo.id = fmt::format("photo-{:04}", i);
    photo.engagement_id = "bench";
    photo.staging_path = previews[i].string();
    photo.thumbnail_path = previews[i].string();
    photo.preview_path = previews[i].string();
    // Frames of a burst are 400 ms apart; bursts and single photos 20 s apart.
    const int64_t ms =
        static_cast<int64_t>(i / 4) * 20'000 + static_cast<int64_t>(i % 4 < 3 ? i % 4 : 10) * 400;
    photo.capture_time = time_fmt::format_utc_timestamp(
        start_s + ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000);
    photo.camera_serial = "BENCH-CAM";
    photo.exif_json = "{}";
    if (!manifest.insert_photo(photo)) std::exit(1);
    const std::string student = fmt::format("student-{:02}", (i * buckets) / previews.size());
    if (!manifest.update_bucket_assignment(photo.id, student,
                                           cache::manifest::BucketConfidence::High))
      std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Options parse(int argc, char** argv) {
  Options options;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  options.models = exe.parent_path().parent_path() / "test-models";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--photos")
      options.photos = static_cast<uint32_t>(std::stoul(value));
    else if (key == "--buckets")
      options.buckets = static_cast<uint32_t>(std::stoul(value));
    else if (key == "--models")
      options.models = value;
    else if (key == "--source")
      options.source = value;
    else if (key == "--keep")
      options.keep = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (vips_init(argv[0]) != 0) return 1;
  const fs::path dir = options.keep
                           ? *options.keep
                           : fs::temp_directory_path() / fmt::format("bench_cull_{}", getpid());
  fs::create_directories(dir);
  const size_t threads = static_cast<size_t>(tbb::this_task_arena::max_concurrency());

  std::printf("making %u previews of %u px from %s\n", options.photos, PREVIEW_WIDTH_PX,
              options.source.c_str());
  const std::vector<fs::path> previews = make_previews(options, dir);

  auto manifest = cache::manifest::Manifest::open(dir / "manifest.sqlite");
  if (!manifest) {
    std::fprintf(stderr, "manifest: %s\n", manifest.error().message().c_str());
    return 1;
  }
  seed_engagement(*manifest, previews, options.buckets);
  auto profile = imaging::culling::scoring_profile::load_preset_profile("lifestyle");
  if (!profile) return 1;
  const imaging::culling::ModelPaths models{
      options.models / "centerface.onnx", options.models / "face_landmark_with_attention.onnx",
      options.models / "open_closed_eye.onnx", options.models / "expression.onnx", std::nullopt};

  // The floor: decode every preview once on the same pool, nothing else. A first pass warms the
  // page cache for both measurements.
  tbb::parallel_for(size_t{0}, previews.size(),
                    [&](size_t i) { (void)imaging::culling::ml::decode_image_file(previews[i]); });
  reset_peak_rss();
  auto start = std::chrono::steady_clock::now();
  tbb::parallel_for(size_t{0}, previews.size(), [&](size_t i) {
    vips_concurrency_set(1);
    if (!imaging::culling::ml::decode_image_file(previews[i])) std::exit(1);
  });
  const double floor_s = seconds_since(start);
  const uint64_t floor_peak_kib = peak_rss_kib();

  lib::AppState state;
  NullSink sink;
  reset_peak_rss();
  start = std::chrono::steady_clock::now();
  auto summary =
      imaging::culling::run_cull_pipeline("bench", *profile, *manifest, models, state, sink);
  const double cull_s = seconds_since(start);
  const uint64_t cull_peak_kib = peak_rss_kib();
  if (!summary) {
    std::fprintf(stderr, "cull failed: %s\n", summary.error().message().c_str());
    return 1;
  }

  const double n = static_cast<double>(previews.size());
  std::printf("threads: %zu\n", threads);
  std::printf(
      "cull:  %zu photos in %u buckets, %.2f s, %.1f photos/s, peak RSS %.1f MiB "
      "(kept %llu, rejected %llu, review %llu)\n",
      previews.size(), options.buckets, cull_s, n / cull_s,
      static_cast<double>(cull_peak_kib) / 1024.0, static_cast<unsigned long long>(summary->kept),
      static_cast<unsigned long long>(summary->rejected),
      static_cast<unsigned long long>(summary->undecided));
  std::printf("floor: decode only, %.2f s, %.1f photos/s, peak RSS %.1f MiB\n", floor_s,
              n / floor_s, static_cast<double>(floor_peak_kib) / 1024.0);
  std::printf("ratio cull/floor: %.2fx (target: at most 1.5x)\n", cull_s / floor_s);

  if (imaging::timing::timing_enabled()) {
    for (const std::string& line :
         imaging::timing::timing_summary_lines(imaging::timing::timings().snapshot())) {
      std::printf("%s\n", line.c_str());
    }
  }
  if (!options.keep) fs::remove_all(dir);
  return 0;
}
