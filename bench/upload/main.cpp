// Upload benchmark: the gallery upload task sending camera-sized photos to s3rver on loopback,
// against four parallel `curl -T` PUTs of the same files with their Content-MD5 to the same store.
// One call of the task uploads its photos one after another (hashing each file before and
// stamping the manifest after its upload); the front end overlaps batches, and the upload permits
// let four uploads of all calls run at once. So the task runs as four and as eight concurrent
// calls, each with an equal share of the photos; one call against sequential curl is printed for
// reference.
//
//   bench_upload [--photos N] [--megabytes M] [--rounds R] [--workdir DIR]
//
// The photos are M MB (default 9) of seeded noise each, as incompressible as JPEG data, named like
// camera files; the upload treats them as opaque bytes. s3rver comes from .deps/node
// (scripts/install-deps.sh), URLs are presigned with boto3. The task runs in a child process so
// that its peak memory is its own; the files are read once before timing so both runs find them
// in the page cache.
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "file_hash/file_hash.h"
#include "http_client/http_client.h"
#include "imaging/publish/gallery_publish.h"
#include "imaging/publish/s3_upload.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/event_emit.h"
#include "s3rver_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumivar::imaging::publish::PublishUploadEntry;

constexpr const char* kEngagement = "bench";
constexpr const char* kBucket = "photos";

// Runs `args` and waits; returns its exit status and fills `usage` with that child's own resource
// use.
int run(const std::vector<std::string>& args, struct rusage* usage = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage own {};
  wait4(pid, &status, 0, &own);
  if (usage != nullptr) *usage = own;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path photo_path(const fs::path& card, int i) { return card / fmt::format("IMG_{:04}.JPG", i + 1); }

void build_card(const fs::path& card, int count, size_t bytes) {
  fs::create_directories(card);
  std::mt19937_64 noise(20250514);
  std::vector<uint64_t> words(bytes / sizeof(uint64_t) + 1);
  for (int i = 0; i < count; ++i) {
    for (uint64_t& w : words) w = noise();
    std::ofstream out(photo_path(card, i), std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
  }
}

// Reads every file once so that both runs start from the page cache.
void warm(const fs::path& card, int count) {
  for (int i = 0; i < count; ++i) (void)lumivar::file_hash::content_md5_base64(photo_path(card, i));
}

// The upload task alone, in this (child) process: `calls` concurrent calls sharing the entries
// read from `entries_file` (photo id, URL, Content-MD5 per line) in contiguous batches.
int upload_child(const fs::path& app, const fs::path& entries_file, int calls) {
  std::vector<PublishUploadEntry> entries;
  std::ifstream in(entries_file);
  for (PublishUploadEntry e; in >> e.photo_id >> e.presigned_url >> e.content_md5;) entries.push_back(e);
  lumivar::imaging::publish::allow_loopback_upload_urls_for_testing(true);
  lumivar::lib::AppState state;
  lumivar::lib::BlockingPool pool;
  const auto& client = lumivar::http_client::upload_client();
  if (!client) return 1;
  const lumivar::lib::ProgressSink events(std::make_shared<lumivar::lib::NullEventEmitter>(),
                                          lumivar::lib::UiEventKind::GalleryPublishProgress);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const size_t per_call = (entries.size() + calls - 1) / calls;
  for (int c = 0; c < calls; ++c) {
    const size_t first = std::min(entries.size(), c * per_call);
    const size_t last = std::min(entries.size(), first + per_call);
    std::vector<PublishUploadEntry> batch(entries.begin() + first, entries.begin() + last);
    threads.emplace_back([&, batch = std::move(batch)]() mutable {
      auto summary = lumivar::imaging::publish::run_gallery_publish(state, pool, app, kEngagement, std::move(batch),
                                                                    *client, events);
      if (!summary) {
        fmt::print(stderr, "publish failed: {}\n", summary.error().message);
        ++failures;
      } else {
        failures += static_cast<int>(summary->failed_ids.size());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return failures == 0 ? 0 : 1;
}

int fail(std::string_view what) {
  fmt::print("{} failed\n", what);
  return 1;
}

double cpu_seconds_of(const struct rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int photos = 200;
  int rounds = 2;
  size_t megabytes = 9;
  fs::path workdir = fs::temp_directory_path() / "lumivar-bench-upload";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::stoi(argv[++i]);
    else if (a == "--megabytes" && i + 1 < argc) megabytes = std::stoul(argv[++i]);
    else if (a == "--workdir" && i + 1 < argc) workdir = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
    else if (a == "--child-upload" && i + 3 < argc) return upload_child(argv[i + 1], argv[i + 2], std::stoi(argv[i + 3]));
  }
  const size_t bytes = megabytes * 1'000'000;
  const fs::path card = workdir / "card";
  if (!fs::exists(photo_path(card, photos - 1)) || fs::file_size(photo_path(card, 0)) != bytes) {
    fs::remove_all(workdir);
    fmt::print("writing {} photos of {} MB ...\n", photos, megabytes);
    build_card(card, photos, bytes);
  }
  warm(card, photos);

  // A fresh store and engagement.
  fs::remove_all(workdir / "store");
  fs::remove_all(workdir / "app");
  lumivar::testing::S3rverProcess store(workdir / "store", kBucket);
  const fs::path app = workdir / "app";
  std::vector<std::pair<std::string, std::string>> task_keys;
  std::vector<std::pair<std::string, std::string>> curl_keys;
  std::vector<std::string> md5s;
  {
    auto manifest = lumivar::cache::manifest::create_session_manifest(app, kEngagement);
    if (!manifest) return 1;
    for (int i = 0; i < photos; ++i) {
      const std::string id = fmt::format("photo-{:04}", i);
      lumivar::cache::manifest::NewPhoto photo;
      photo.id = id;
      photo.engagement_id = kEngagement;
      photo.staging_path = photo_path(card, i).string();
      photo.capture_time = fmt::format("2025-05-14T09:{:02}:{:02}+00:00", i / 60 % 60, i % 60);
      photo.exif_json = "{}";
      if (!manifest->insert_photo(photo) ||
          !manifest->set_cull_verdict(id, std::nullopt, lumivar::cache::manifest::CullDecision::Kept, std::nullopt,
                                      std::nullopt))
        return 1;
      md5s.push_back(lumivar::file_hash::content_md5_base64(photo_path(card, i)).value());
      task_keys.emplace_back(fmt::format("task/{}.jpg", id), md5s.back());
      curl_keys.emplace_back(fmt::format("curl/{}.jpg", id), md5s.back());
    }
  }
  const auto task_urls = lumivar::testing::presign_put_urls(store.endpoint(), kBucket, task_keys);
  const auto curl_urls = lumivar::testing::presign_put_urls(store.endpoint(), kBucket, curl_keys);
  {
    std::ofstream entries(workdir / "task-entries.txt");
    std::ofstream jobs(workdir / "curl-jobs.txt");
    for (int i = 0; i < photos; ++i) {
      entries << fmt::format("photo-{:04} {} {}\n", i, task_urls[i], md5s[i]);
      jobs << fmt::format("{} {} {}\n", photo_path(card, i).string(), md5s[i], curl_urls[i]);
    }
  }

  // The task with `calls` concurrent calls, in a fresh child process each time.
  struct TaskRun {
    double seconds = 0;
    double peak_mib = 0;
    double cpu_seconds = 0;
  };
  const auto run_task = [&](int calls) -> std::optional<TaskRun> {
    struct rusage usage {};
    const auto start = Clock::now();
    const int rc = run({"/proc/self/exe", "--child-upload", app.string(), (workdir / "task-entries.txt").string(),
                        std::to_string(calls)},
                       &usage);
    if (rc != 0) return std::nullopt;
    return TaskRun{seconds_since(start), usage.ru_maxrss / 1024.0, cpu_seconds_of(usage)};
  };
  double curl_cpu = 0;
  const auto run_curl = [&](int parallel) -> std::optional<double> {
    const std::string script = fmt::format(
        "xargs -P {} -n 3 sh -c 'curl -sS -f -o /dev/null -T \"$0\" -H \"Content-MD5: $1\" \"$2\"' < '{}'", parallel,
        (workdir / "curl-jobs.txt").string());
    struct rusage usage {};
    const auto start = Clock::now();
    if (run({"sh", "-c", script}, &usage) != 0) return std::nullopt;
    curl_cpu = cpu_seconds_of(usage);
    return seconds_since(start);
  };
  // Each round runs the task with 4 and with 8 concurrent calls and curl with 4 parallel PUTs, in
  // an order that rotates from round to round, each run after a sync so that no run pays for the
  // writeback of the one before it.
  struct Round {
    TaskRun four;
    TaskRun eight;
    double curl4 = 0;
    double curl4_cpu = 0;
  };
  std::vector<Round> results(rounds);
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      sync();
      switch ((round + turn) % 3) {
        case 0: {
          const auto t = run_task(4);
          if (!t) return fail("upload task");
          results[round].four = *t;
          break;
        }
        case 1: {
          const auto t = run_task(8);
          if (!t) return fail("upload task");
          results[round].eight = *t;
          break;
        }
        default: {
          const auto c = run_curl(4);
          if (!c) return fail("curl baseline");
          results[round].curl4 = *c;
          results[round].curl4_cpu = curl_cpu;
          break;
        }
      }
    }
  }
  sync();
  const auto one_call = run_task(1);
  sync();
  const auto curl1 = run_curl(1);
  if (!one_call || !curl1) return fail("sequential run");

  const double total_mb = static_cast<double>(bytes) * photos / 1e6;
  const auto rate = [&](double seconds) { return total_mb / seconds; };
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  fmt::print("photos: {} of {} MB ({:.0f} MB), processors: {}, rounds: {}\n", photos, megabytes, total_mb,
             CPU_COUNT(&cpus), rounds);
  for (int r = 0; r < rounds; ++r) {
    const Round& x = results[r];
    fmt::print("round {}: curl -T x4 {:5.1f} MB/s (cpu {:.1f} s) | task 4 calls {:5.1f} MB/s (ratio {:.2f}, cpu {:.1f} s, "
               "peak {:.0f} MiB) | task 8 calls {:5.1f} MB/s (ratio {:.2f}, cpu {:.1f} s, peak {:.0f} MiB)\n",
               r + 1, rate(x.curl4), x.curl4_cpu, rate(x.four.seconds), x.curl4 / x.four.seconds, x.four.cpu_seconds,
               x.four.peak_mib, rate(x.eight.seconds), x.curl4 / x.eight.seconds, x.eight.cpu_seconds, x.eight.peak_mib);
  }
  fmt::print("sequential: curl -T x1 {:5.1f} MB/s | task 1 call {:5.1f} MB/s (ratio {:.2f}, peak {:.0f} MiB)\n",
             rate(*curl1), rate(one_call->seconds), *curl1 / one_call->seconds, one_call->peak_mib);
  return 0;
}
