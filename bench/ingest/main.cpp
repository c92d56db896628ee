// Ingest benchmark: copy-mode ingest of a card of camera-sized JPEGs into a fresh engagement,
// against a baseline doing the same work with standard tools (cp, sha256sum and vipsthumbnail for
// the preview and the thumbnail) on the same number of parallel workers.
//
//   bench_ingest [--photos N] [--workdir DIR]
//
// The card is made from a natural photograph shipped by Debian (mate-backgrounds; install with
// `scripts/install-deps.sh --bench`), scaled to 24 megapixels, JPEG quality 92, each file with its
// own EXIF capture time and body serial. Peak memory is that of a child process doing the ingest
// alone.
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "imaging/ingest/ingest_commands.h"
#include "imaging/ingest/runner.h"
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

// Writes `count` camera-sized JPEGs into `card`.
void build_card(const fs::path& card, int count) {
  fs::create_directories(card / "DCIM/100BENCH");
  VipsImage* source = vips_image_new_from_file(kPhotograph, nullptr);
  if (source == nullptr) {
    fmt::print(stderr, "cannot read {} (install mate-backgrounds: scripts/install-deps.sh --bench)\n", kPhotograph);
    std::exit(1);
  }
  VipsImage* large = nullptr;
  if (vips_resize(source, &large, static_cast<double>(kTargetWidth) / vips_image_get_width(source), nullptr) != 0) {
    std::exit(1);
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
    if (vips_jpegsave(copy, out.c_str(), "Q", 92, nullptr) != 0) std::exit(1);
    g_object_unref(copy);
  }
  g_object_unref(memory);
}

// Runs `argv` and waits; returns its exit status. Adds the child's resource use to
// RUSAGE_CHILDREN.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The ingest itself, in this (child) process.
int ingest_child(const fs::path& card, const fs::path& app) {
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
  fmt::print(stderr, "ingest summary: {}\n", summary->to_json_text());
  return summary->failures.empty() ? 0 : 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  int photos = 48;
  fs::path workdir = fs::temp_directory_path() / "lumivar-bench-ingest";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::stoi(argv[++i]);
    else if (a == "--workdir" && i + 1 < argc) workdir = argv[++i];
    else if (a == "--child-ingest" && i + 2 < argc) return ingest_child(argv[i + 1], argv[i + 2]);
  }
  const fs::path card = workdir / "card";
  if (!fs::exists(card / "DCIM/100BENCH" / fmt::format("IMG_{:04}.JPG", photos))) {
    fs::remove_all(workdir);
    fmt::print("building a card of {} photos of 24 MP ...\n", photos);
    build_card(card, photos);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  const unsigned processors = static_cast<unsigned>(CPU_COUNT(&cpus));
  const unsigned workers = lumivar::imaging::ingest::ingest_worker_count(processors);
  uint64_t card_bytes = 0;
  for (const auto& e : fs::directory_iterator(card / "DCIM/100BENCH")) card_bytes += e.file_size();

  // Ingest, in a child so that its peak memory is its own.
  const fs::path app = workdir / "app";
  fs::remove_all(app);
  sync();
  auto start = Clock::now();
  const int rc = run({"/proc/self/exe", "--child-ingest", card.string(), app.string()});
  const double ingest_s = seconds_since(start);
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  const double peak_mib = usage.ru_maxrss / 1024.0;
  if (rc != 0) {
    fmt::print("ingest failed (exit {})\n", rc);
    return 1;
  }

  // Baseline: the same work with standard tools, `workers` files at a time.
  const fs::path base = workdir / "baseline";
  fs::remove_all(base);
  fs::create_directories(base / "staging");
  fs::create_directories(base / "previews");
  fs::create_directories(base / "thumbnails");
  const std::string script = fmt::format(
      "cd '{}' && ls | xargs -P {} -I{{}} sh -c 'cp \"$1\" \"{}/staging/$1\" && sha256sum \"{}/staging/$1\" >/dev/null"
      " && vipsthumbnail \"{}/staging/$1\" -s 1600x1600 -o \"{}/previews/%s.jpg[Q=85]\""
      " && vipsthumbnail \"{}/staging/$1\" -s 100000x256 -o \"{}/thumbnails/%s.jpg[Q=75]\"' _ {{}}",
      (card / "DCIM/100BENCH").string(), workers, base.string(), base.string(), base.string(), base.string(),
      base.string(), base.string());
  sync();
  start = Clock::now();
  if (run({"sh", "-c", script}) != 0) {
    fmt::print("baseline failed\n");
    return 1;
  }
  const double baseline_s = seconds_since(start);

  const double ingest_rate = photos / ingest_s;
  const double baseline_rate = photos / baseline_s;
  fmt::print("photos: {} ({:.0f} MiB, 24 MP each), workers: {}, processors: {}\n", photos,
             card_bytes / 1048576.0, workers, processors);
  fmt::print("ingest:   {:.2f} s, {:.2f} photos/s, peak memory {:.0f} MiB\n", ingest_s, ingest_rate, peak_mib);
  fmt::print("baseline: {:.2f} s, {:.2f} photos/s (cp + sha256sum + 2x vipsthumbnail)\n", baseline_s, baseline_rate);
  fmt::print("ratio (ingest / baseline speed): {:.2f}\n", ingest_rate / baseline_rate);
  return 0;
}
