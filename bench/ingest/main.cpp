// Ingest benchmark: copy-mode ingest of a card of camera-sized JPEGs into a fresh engagement,
// against baselines doing the same work with standard tools (cp, sha256sum and vipsthumbnail for
// the preview and the thumbnail) on the same number of parallel workers: the strong one runs one
// batch per worker with single-threaded tools, the old one four processes per photo. The ingest
// also runs with flushing to disk turned off, to show what flushing costs.
//
//   bench_ingest [--photos N] [--runs N] [--workdir DIR]
//
// The card is made from a natural photograph shipped by Debian (mate-backgrounds; install with
// `scripts/install-deps.sh --bench`), scaled to 24 megapixels, JPEG quality 92, each file with its
// own EXIF capture time and body serial. Peak memory is the largest of the child processes doing
// the ingest.
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "imaging/image_library/image_library.h"
#include "imaging/ingest/ingest_commands.h"
#include "imaging/ingest/runner.h"
#include "imaging/ingest/staging_folder.h"
#include "imaging/timing/timing.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/event_emitter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhotograph = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";
constexpr int kTargetWidth = 6536;  // 6536 x 3676 = 24.0 megapixels

// Writes `count` camera-sized JPEGs into `card`; returns the exit status.
int build_card(const fs::path& card, int count) {
  fs::create_directories(card / "DCIM/100BENCH");
  VipsImage* source = vips_image_new_from_file(kPhotograph, nullptr);
  if (source == nullptr) {
    fmt::print(stderr, "cannot read {} (install mate-backgrounds: scripts/install-deps.sh --bench)\n", kPhotograph);
    return 1;
  }
  VipsImage* large = nullptr;
  if (vips_resize(source, &large, static_cast<double>(kTargetWidth) / vips_image_get_width(source), nullptr) != 0) {
    return 1;
  }
  // Materialise once so that every save encodes from memory.
  VipsImage* memory = vips_image_copy_memory(large);
  g_object_unref(large);
  g_object_unref(source);
  for (int i = 0; i < count; ++i) {
    VipsImage* copy = nullptr;
    vips_copy(memory, &copy, nullptr);
    vips_image_set_string(copy, "exif-ifd0-Make", "Canon");
    vips_image_set_string(copy, "exif-ifd0-Model", "Canon EOS R5");
    const std::string when = fmt::format("2025:05:14 09:{:02}:{:02}", i / 60 % 60, i % 60);
    vips_image_set_string(copy, "exif-ifd2-DateTimeOriginal", when.c_str());
    vips_image_set_string(copy, "exif-ifd2-BodySerialNumber", "012345678901");
    const fs::path out = card / "DCIM/100BENCH" / fmt::format("IMG_{:04}.JPG", i + 1);
    if (vips_jpegsave(copy, out.c_str(), "Q", 92, nullptr) != 0) return 1;
    g_object_unref(copy);
  }
  g_object_unref(memory);
  return 0;
}

// What one child used: user + system time of it and of the processes it waited for, and the
// largest resident set among them.
struct Usage {
  double cpu_s = 0;
  double peak_mib = 0;
};

// Runs `argv` and waits; returns its exit status (-1 when it did not exit normally) and usage.
std::pair<int, Usage> run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {-1, {}};
  int status = 0;
  struct rusage u {};
  wait4(pid, &status, 0, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          {secs(u.ru_utime) + secs(u.ru_stime), u.ru_maxrss / 1024.0}};
}

// The ingest itself, in this (child) process.
int ingest_child(const fs::path& card, const fs::path& app, bool flush) {
  lumivar::imaging::ingest::set_staging_flush_for_testing(flush);
  lumivar::lib::AppState state;
  lumivar::lib::BlockingPool pool;
  lumivar::lib::CommandContext context(state, pool, std::make_shared<lumivar::lib::NullEventEmitter>(), app);
  fs::create_directories(app / "staging");
  auto summary =
      lumivar::imaging::ingest::run_copy_ingest(context, "bench", card, app / "staging", std::nullopt, std::nullopt);
  if (!summary) {
    fmt::print(stderr, "ingest failed: {}\n", summary.error().message());
    return 1;
  }
  if (lumivar::imaging::timing::timing_enabled()) {
    for (const std::string& line :
         lumivar::imaging::timing::timing_summary_lines(lumivar::imaging::timing::timings().snapshot())) {
      fmt::print(stderr, "{}\n", line);
    }
  }
  return summary->failures.empty() ? 0 : 1;
}

// One timed run of a command in a fresh output folder.
struct Measure {
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mib = 0;
};

Measure measure(const std::vector<std::string>& command, const fs::path& output) {
  fs::remove_all(output);
  fs::create_directories(output);
  // Dirty pages of the previous run must not be written back on this run's time.
  sync();
  const auto start = Clock::now();
  const auto [status, usage] = run(command);
  if (status != 0) {
    fmt::print(stderr, "{} failed\n", command.front());
    std::exit(1);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {wall, usage.cpu_s, usage.peak_mib};
}

// The old baseline: per photo, cp, sha256sum and two vipsthumbnail processes, each with the
// library's own thread pool, `workers` photos at a time.
std::string per_photo_script(const fs::path& card, const fs::path& out, unsigned workers) {
  return fmt::format(
      "cd '{0}' && ls | xargs -P {1} -I{{}} sh -c 'cp \"$1\" \"{2}/staging/$1\" && sha256sum \"{2}/staging/$1\" >/dev/null"
      " && vipsthumbnail \"{2}/staging/$1\" -s 1600x1600 -o \"{2}/previews/%s.jpg[Q=85]\""
      " && vipsthumbnail \"{2}/staging/$1\" -s 100000x256 -o \"{2}/thumbnails/%s.jpg[Q=75]\"' _ {{}}",
      card.string(), workers, out.string());
}

// The strong baseline: the photos split into one batch per worker; each worker copies its batch
// and runs one sha256sum and one single-threaded vipsthumbnail per variant over all of it.
std::string batched_script(const fs::path& card, const fs::path& out, unsigned workers, int photos) {
  const int batch = (photos + static_cast<int>(workers) - 1) / static_cast<int>(workers);
  return fmt::format(
      "cd '{0}' && ls | xargs -P {1} -n {2} sh -c 'cp \"$@\" \"{3}/staging/\" && cd \"{3}/staging\""
      " && sha256sum \"$@\" >/dev/null"
      " && VIPS_CONCURRENCY=1 vipsthumbnail \"$@\" -s 1600x1600 -o \"{3}/previews/%s.jpg[Q=85]\""
      " && VIPS_CONCURRENCY=1 vipsthumbnail \"$@\" -s 100000x256 -o \"{3}/thumbnails/%s.jpg[Q=75]\"' _",
      card.string(), workers, batch, out.string());
}

// "min-max" of a figure over the runs ("min to max" when min is negative), or the one value.
std::string range(const std::vector<double>& values, int decimals) {
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  if (values.size() == 1 || fmt::format("{:.{}f}", *lo, decimals) == fmt::format("{:.{}f}", *hi, decimals)) {
    return fmt::format("{:.{}f}", *lo, decimals);
  }
  return fmt::format("{:.{}f}{}{:.{}f}", *lo, decimals, *lo < 0 ? " to " : "-", *hi, decimals);
}

}  // namespace

int main(int argc, char** argv) {
  lumivar::imaging::image_library::start();
  int photos = 48;
  int runs = 3;
  fs::path workdir = fs::temp_directory_path() / "lumivar-bench-ingest";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::stoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--workdir" && i + 1 < argc) workdir = argv[++i];
    else if (a == "--child-ingest" && i + 3 < argc) return ingest_child(argv[i + 1], argv[i + 2], argv[i + 3] == std::string("flush"));
    else if (a == "--build-card" && i + 2 < argc) return build_card(argv[i + 1], std::stoi(argv[i + 2]));
  }
  const fs::path card_root = workdir / "card";
  const fs::path card = card_root / "DCIM/100BENCH";
  if (!fs::exists(card / fmt::format("IMG_{:04}.JPG", photos))) {
    fs::remove_all(workdir);
    fmt::print("building a card of {} photos of 24 MP ...\n", photos);
    // In a child: a child's peak memory starts from its parent's, which must stay small.
    if (run({"/proc/self/exe", "--build-card", card_root.string(), std::to_string(photos)}).first != 0) return 1;
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  const unsigned processors = static_cast<unsigned>(CPU_COUNT(&cpus));
  const unsigned workers = lumivar::imaging::ingest::ingest_worker_count(processors);
  uint64_t card_bytes = 0;
  for (const auto& e : fs::directory_iterator(card)) card_bytes += e.file_size();

  struct Series {
    std::string label;
    std::vector<double> rate = {}, cpu_per_photo = {}, wall = {};
  };
  Series ingest{"ingest"}, unflushed{"ingest without flushing"}, strong{"strong baseline"}, old{"old baseline"};
  const auto add = [&](Series& s, const Measure& m) {
    s.wall.push_back(m.wall_s);
    s.rate.push_back(photos / m.wall_s);
    s.cpu_per_photo.push_back(m.cpu_s / photos);
  };
  double peak_mib = 0;
  const fs::path app = workdir / "app";
  const fs::path base = workdir / "baseline";
  for (int r = 0; r < runs; ++r) {
    const Measure first = measure({"/proc/self/exe", "--child-ingest", card_root.string(), app.string(), "flush"}, app);
    add(ingest, first);
    peak_mib = std::max(peak_mib, first.peak_mib);
    add(unflushed, measure({"/proc/self/exe", "--child-ingest", card_root.string(), app.string(), "no-flush"}, app));
    add(strong, measure({"sh", "-c", fmt::format("mkdir -p '{0}/staging' '{0}/previews' '{0}/thumbnails' && {1}",
                                                 base.string(), batched_script(card, base, workers, photos))},
                        base));
    add(old, measure({"sh", "-c", fmt::format("mkdir -p '{0}/staging' '{0}/previews' '{0}/thumbnails' && {1}",
                                              base.string(), per_photo_script(card, base, workers))},
                     base));
  }

  fmt::print("photos: {} ({:.0f} MiB, 24 MP each), workers: {}, processors: {}, runs: {}\n", photos,
             card_bytes / 1048576.0, workers, processors, runs);
  for (const Series* s : {&ingest, &unflushed, &strong, &old}) {
    fmt::print("{:<24} {} photos/s, {} core-s per photo\n", s->label + ":", range(s->rate, 2),
               range(s->cpu_per_photo, 3));
  }
  fmt::print("ingest peak memory: {:.0f} MiB\n", peak_mib);
  std::vector<double> flush_cost, strong_ratio, old_ratio;
  for (int r = 0; r < runs; ++r) {
    flush_cost.push_back((ingest.wall[r] - unflushed.wall[r]) * 1000.0 / photos);
    strong_ratio.push_back(ingest.rate[r] / strong.rate[r]);
    old_ratio.push_back(ingest.rate[r] / old.rate[r]);
  }
  fmt::print("flush cost (ingest - ingest without flushing): {} ms per photo\n", range(flush_cost, 1));
  fmt::print("ratio (ingest / baseline speed): {} against the strong baseline, {} against the old one\n",
             range(strong_ratio, 2), range(old_ratio, 2));
  return 0;
}
