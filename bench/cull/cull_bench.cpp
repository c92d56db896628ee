// Cull throughput: culls a seeded engagement of real 1600-pixel previews with the stand-in vision
// models and reports photos per second and peak memory, next to the floor: decoding the same
// previews alone with the same decoder on the same data-parallel pool.
//
//   bench_cull [--photos N --buckets B] [--rounds R] [--models DIR] [--source JPEG]
//              [--previews DIR]
//
// Without --photos and --buckets it runs three cases, each in a process of its own so that peak
// memory is measured afresh: 500 photos in 20 buckets, 2000 in 20 and 2000 in one bucket. The
// previews are made once into the --previews folder (default: a temporary one, removed at the
// end); a folder given there is kept and reused by later runs. Each case measures the floor and
// the cull R times (default 3) in turn and reports the best time of each with the highest peak.
//
// The previews are made from the source photo (default: the MATE "Elephants" background from
// `scripts/install-deps.sh --bench`): each is the photo resized to 1600 pixels wide, shifted and
// brightened a little per photo so that previews and bursts differ, with two face marks for the
// stand-in detector. Every fourth photo starts a burst of three frames 400 ms apart.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <vips/vips.h>

#include "cache/manifest/manifest.h"
#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/run.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "imaging/image_library/image_library.h"
#include "imaging/timing/timing.h"
#include "lib/app_state.h"
#include "time_fmt/time_fmt.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lumivar;

constexpr uint32_t PREVIEW_WIDTH_PX = 1600;
// Faces painted into every preview for the stand-in detector.
constexpr int FACES_PER_PREVIEW = 2;

struct Case {
  uint32_t photos;
  uint32_t buckets;
};
// Classes of 25 and 100 photos, and a day whose photos all landed in one bucket.
constexpr Case DEFAULT_CASES[] = {{500, 20}, {2000, 20}, {2000, 1}};

struct Options {
  std::optional<uint32_t> photos;
  std::optional<uint32_t> buckets;
  fs::path models;
  fs::path source = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";
  std::optional<fs::path> previews;
  uint32_t rounds = 3;
  bool child = false;  // a case run by the three-case run, which has printed the header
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

std::string processor_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown processor";
}

class NullSink final : public imaging::culling::CullEventSink {
 public:
  void on_progress(const imaging::finalize::CullProgressEvent&) override {}
  void on_cancelled(std::string_view, uint64_t) override {}
};

fs::path preview_path(const fs::path& dir, uint32_t index) {
  return dir / fmt::format("p{:04}.jpg", index);
}

// Writes the previews 0 .. count-1 that `dir` does not hold yet. A preview depends only on its
// index, so a folder made for more photos serves fewer.
void make_previews(const Options& options, const fs::path& dir, uint32_t count) {
  std::vector<uint32_t> missing;
  for (uint32_t i = 0; i < count; ++i) {
    if (!fs::exists(preview_path(dir, i))) missing.push_back(i);
  }
  if (missing.empty()) return;
  std::printf("making %zu previews of %u px from %s\n", missing.size(), PREVIEW_WIDTH_PX,
              options.source.c_str());
  std::fflush(stdout);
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
  tbb::parallel_for(size_t{0}, missing.size(), [&](size_t m) {
    const uint32_t i = missing[m];
    // A burst's frames share a layout; other photos move by a few pixels and change brightness.
    const uint32_t layout = i - (i % 4 < 3 ? i % 4 : 0);
    const int dx = static_cast<int>((layout * 37) % 64);
    const int dy = static_cast<int>((layout * 23) % 32);
    const double gain = 0.8 + 0.4 * static_cast<double>((layout * 7) % 11) / 10.0;
    VipsImage* cropped = nullptr;
    VipsImage* lit = nullptr;
    const int height = vips_image_get_height(source) - 32;
    const fs::path path = preview_path(dir, i);
    const fs::path part = path.string() + ".part.jpg";
    // The stand-in detector takes every 4x4 block whose red mean is above 0.3 of full scale for a
    // face; the red channel is kept below that so that only the painted marks are faces.
    const double scale[3] = {0.28 * gain, gain, gain};
    const double offset[3] = {0.0, static_cast<double>(i % 4), static_cast<double>(i % 4)};
    if (vips_crop(source, &cropped, dx, dy, static_cast<int>(PREVIEW_WIDTH_PX), height, nullptr) !=
            0 ||
        vips_linear(cropped, &lit, scale, offset, 3, "uchar", TRUE, nullptr) != 0) {
      std::fprintf(stderr, "cannot render %s: %s\n", path.c_str(), vips_error_buffer());
      std::exit(1);
    }
    VipsImage* canvas = vips_image_copy_memory(lit);
    double white[3] = {255.0, 255.0, 255.0};
    for (int face = 0; face < FACES_PER_PREVIEW; ++face) {
      const int x = 400 + 500 * face + 4 * static_cast<int>(layout % 8);
      const int y = 300 + 4 * static_cast<int>(layout % 5);
      if (canvas == nullptr ||
          vips_draw_rect(canvas, white, 3, x, y, 4, 4, "fill", TRUE, nullptr) != 0) {
        std::fprintf(stderr, "cannot paint %s: %s\n", path.c_str(), vips_error_buffer());
        std::exit(1);
      }
    }
    // Written under a temporary name first, so that an interrupted run leaves no partial preview
    // for the next one to reuse.
    if (vips_jpegsave(canvas, part.c_str(), "Q", 85, nullptr) != 0) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), vips_error_buffer());
      std::exit(1);
    }
    fs::rename(part, path);
    g_object_unref(canvas);
    g_object_unref(lit);
    g_object_unref(cropped);
  });
  g_object_unref(source);
}

void seed_engagement(cache::manifest::Manifest& manifest, const fs::path& previews, uint32_t photos,
                     uint32_t buckets) {
  const int64_t start_s = 1'777'000'000;
  for (uint32_t i = 0; i < photos; ++i) {
    const std::string path = preview_path(previews, i).string();
    cache::manifest::NewPhoto photo;
    photo.id = fmt::format("photo-{:04}", i);
    photo.engagement_id = "bench";
    photo.staging_path = path;
    photo.thumbnail_path = path;
    photo.preview_path = path;
    // Frames of a burst are 400 ms apart; bursts and single photos 20 s apart.
    const int64_t ms =
        static_cast<int64_t>(i / 4) * 20'000 + static_cast<int64_t>(i % 4 < 3 ? i % 4 : 10) * 400;
    photo.capture_time = time_fmt::format_utc_timestamp(
        start_s + ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000);
    photo.camera_serial = "BENCH-CAM";
    photo.exif_json = "{}";
    if (!manifest.insert_photo(photo)) std::exit(1);
    const std::string student =
        fmt::format("student-{:02}", (static_cast<uint64_t>(i) * buckets) / photos);
    if (!manifest.update_bucket_assignment(photo.id, student,
                                           cache::manifest::BucketConfidence::High))
      std::exit(1);
  }
}

// Processor time of all threads of this process so far, user and system, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A folder that is removed with everything in it when this goes.
struct TemporaryFolder {
  explicit TemporaryFolder(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// One case in this process: the floor, then the cull, each with its own peak memory.
int run_case(const Options& options, const fs::path& previews_dir, Case bench_case) {
  // Declared before the manifest, so that the folder goes after the manifest is closed.
  const TemporaryFolder work(fs::temp_directory_path() / fmt::format("bench_cull_{}", getpid()));
  auto manifest = cache::manifest::Manifest::open(work.path / "manifest.sqlite");
  if (!manifest) {
    std::fprintf(stderr, "manifest: %s\n", manifest.error().message().c_str());
    return 1;
  }
  seed_engagement(*manifest, previews_dir, bench_case.photos, bench_case.buckets);
  auto profile = imaging::culling::scoring_profile::load_preset_profile("lifestyle");
  if (!profile) return 1;
  const imaging::culling::ModelPaths models{
      options.models / "centerface.onnx", options.models / "face_landmark_with_attention.onnx",
      options.models / "open_closed_eye.onnx", options.models / "expression.onnx", std::nullopt};
  std::vector<fs::path> previews;
  for (uint32_t i = 0; i < bench_case.photos; ++i)
    previews.push_back(preview_path(previews_dir, i));

  // The floor: decode every preview once on the same pool, nothing else. A first pass warms the
  // page cache for both measurements. Floor and cull then take turns, and the best time of each
  // counts, so that a burst of load from other programs on the machine weighs less.
  tbb::parallel_for(size_t{0}, previews.size(),
                    [&](size_t i) { (void)imaging::culling::ml::decode_image_file(previews[i]); });
  double floor_s = INFINITY;
  double cull_s = INFINITY;
  double floor_cpu_s = INFINITY;
  double cull_cpu_s = INFINITY;
  uint64_t floor_peak_kib = 0;
  uint64_t cull_peak_kib = 0;
  lib::AppState state;
  NullSink sink;
  std::expected<imaging::culling::CullRunSummary, imaging::ImagingError> summary;
  for (uint32_t round = 0; round < options.rounds; ++round) {
    reset_peak_rss();
    double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    tbb::parallel_for(size_t{0}, previews.size(), [&](size_t i) {
      vips_concurrency_set(1);
      if (!imaging::culling::ml::decode_image_file(previews[i])) std::exit(1);
    });
    floor_s = std::min(floor_s, seconds_since(start));
    floor_cpu_s = std::min(floor_cpu_s, cpu_seconds() - cpu_start);
    floor_peak_kib = std::max(floor_peak_kib, peak_rss_kib());

    reset_peak_rss();
    cpu_start = cpu_seconds();
    start = std::chrono::steady_clock::now();
    summary =
        imaging::culling::run_cull_pipeline("bench", *profile, *manifest, models, state, sink);
    cull_s = std::min(cull_s, seconds_since(start));
    cull_cpu_s = std::min(cull_cpu_s, cpu_seconds() - cpu_start);
    cull_peak_kib = std::max(cull_peak_kib, peak_rss_kib());
    if (!summary) {
      std::fprintf(stderr, "cull failed: %s\n", summary.error().message().c_str());
      return 1;
    }
  }

  const double n = static_cast<double>(previews.size());
  std::printf(
      "%u photos in %u buckets: cull %.1f photos/s, floor %.1f photos/s, ratio %.2f, peak memory "
      "%.0f MiB (floor %.0f MiB)\n"
      "  best of %u: cull %.2f s (processor time %.2f s; kept %llu, rejected %llu, review %llu), "
      "floor %.2f s (processor time %.2f s, ratio %.2f)\n",
      bench_case.photos, bench_case.buckets, n / cull_s, n / floor_s, cull_s / floor_s,
      static_cast<double>(cull_peak_kib) / 1024.0, static_cast<double>(floor_peak_kib) / 1024.0,
      options.rounds, cull_s, cull_cpu_s, static_cast<unsigned long long>(summary->kept),
      static_cast<unsigned long long>(summary->rejected),
      static_cast<unsigned long long>(summary->undecided), floor_s, floor_cpu_s,
      cull_cpu_s / floor_cpu_s);
  if (imaging::timing::timing_enabled()) {
    for (const std::string& line :
         imaging::timing::timing_summary_lines(imaging::timing::timings().snapshot())) {
      std::printf("%s\n", line.c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}

// Runs this program again for one case; returns its exit status.
int spawn_case(const Options& options, const fs::path& previews_dir, Case bench_case) {
  std::vector<std::string> args = {"bench_cull",
                                   "--photos",
                                   std::to_string(bench_case.photos),
                                   "--buckets",
                                   std::to_string(bench_case.buckets),
                                   "--models",
                                   options.models.string(),
                                   "--source",
                                   options.source.string(),
                                   "--previews",
                                   previews_dir.string(),
                                   "--rounds",
                                   std::to_string(options.rounds),
                                   "--child",
                                   "1"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start a case\n");
    return 1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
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
    else if (key == "--previews")
      options.previews = value;
    else if (key == "--rounds")
      options.rounds = static_cast<uint32_t>(std::stoul(value));
    else if (key == "--child")
      options.child = value == "1";
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "option %s needs a value\n", argv[argc - 1]);
    std::exit(2);
  }
  if (options.photos.has_value() != options.buckets.has_value() || options.photos == 0U ||
      options.buckets == 0U || options.rounds == 0) {
    std::fprintf(
        stderr, "give --photos and --buckets together, each at least 1, and --rounds at least 1\n");
    std::exit(2);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  imaging::image_library::start();
  std::vector<Case> cases;
  if (options.photos) {
    cases.push_back(Case{*options.photos, *options.buckets});
  } else {
    cases.assign(std::begin(DEFAULT_CASES), std::end(DEFAULT_CASES));
  }
  uint32_t most_photos = 0;
  for (const Case& c : cases) most_photos = std::max(most_photos, c.photos);

  const fs::path previews_dir =
      options.previews
          ? *options.previews
          : fs::temp_directory_path() / fmt::format("bench_cull_previews_{}", getpid());
  fs::create_directories(previews_dir);
  make_previews(options, previews_dir, most_photos);

  if (!options.child) {
    std::printf("%s, %d threads\n", processor_name().c_str(),
                tbb::this_task_arena::max_concurrency());
    std::fflush(stdout);
  }
  int status = 0;
  if (cases.size() == 1) {
    status = run_case(options, previews_dir, cases.front());
  } else {
    for (const Case& c : cases) {
      status = spawn_case(options, previews_dir, c);
      if (status != 0) break;
    }
  }
  if (!options.previews) fs::remove_all(previews_dir);
  return status;
}
