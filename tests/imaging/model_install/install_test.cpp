// Installing a model from a loopback fake of the object storage: progress events, the size and
// digest checks, the refusals, and how an install and a cull share the models folder.
#include "imaging/model_install/install.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_hash/file_hash.h"
#include "imaging/finalize/model_paths.h"
#include "imaging/model_install/bundled_models.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/command_table.h"
#include "lib/dispatch.h"
#include "support/fake_http_server.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::imaging::model_install {
namespace {

namespace fs = std::filesystem;
using lib::CommandAnswer;
using lumivar::testing::FakeHttpServer;

// 300 kB of model bytes: several chunks of the HTTP client.
std::string model_bytes(char seed) {
  // Byte i is (i * 31 + seed) % 251, which is always below 251; seed 1 starts 1, 32, 63. Another
  // seed gives the same length with different bytes, which the /other route relies on.
  std::string bytes(300'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

// Hashes through a temporary file with file_hash::sha256_file, giving the digest that the fixture
// table pins and that the sidecar checks compare against.
std::string sha256_of(const std::string& bytes) {
  lumivar::testing::TempDir dir;
  lumivar::testing::write_file(dir / "f", bytes);
  return *file_hash::sha256_file(dir / "f");
}

class ModelInstallTest : public ::testing::Test {
 protected:
  ModelInstallTest() {
    // Pins the bundled table to two entries: centerface with the digest and size of model_, and
    // eye_state with an empty digest. The refusal test expects eye_state to be reported as having
    // no pinned digest.
    set_bundled_models_for_testing(std::vector<BundledModel>{
        {"centerface", "centerface.onnx", digest_, model_.size()},
        {"eye_state", "open_closed_eye.onnx", "", 46'494},
    });
    // Lets the installer fetch from the loopback fake servers. The refusal test switches this off
    // to see loopback refused.
    set_model_download_loopback_for_testing(true);
    auto& s = storage_.server();
    s.Get("/model", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(model_, "application/octet-stream");
    });
    // Streams the body with no length known up front, so the extra byte can only be caught while
    // downloading; the expected phases are downloading, then failed.
    s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write(model_.data(), model_.size());
        sink.write("!", 1);  // one byte past the pinned size
        sink.done();
        return true;
      });
    });
    // Same extra byte, but with a known length. The failure test expects this to be refused before
    // any downloading event.
    s.Get("/longer", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(model_ + "!", "application/octet-stream");
    });
    s.Get("/other", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(model_bytes(7), "application/octet-stream");
    });
    // Status 200 with no body: nothing is downloaded, and verifying the empty result fails the
    // digest check.
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // The failure test expects the 302 itself to be taken as the response. Its short body is
    // downloaded and verified and fails the digest check, while elsewhere_ counts no request.
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", elsewhere_.url("/model"));
      res.set_content("moved", "text/plain");
    });
    storage_.start();
    elsewhere_.server().Get("/model", [this](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_requests_;
      res.set_content(model_, "application/octet-stream");
    });
    elsewhere_.start();
  }
  // Resets both test seams so later tests see the built-in table and loopback refused.
  ~ModelInstallTest() override {
    set_bundled_models_for_testing(std::nullopt);
    set_model_download_loopback_for_testing(false);
  }

  // Routes through the real command table. The callback captures the promise by reference, and
  // get() blocks until the callback has answered, so the promise outlives the callback whichever
  // thread runs it.
  CommandAnswer invoke(std::string_view name, const std::string& args) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    lib::dispatch_command(table_, context_, name, lib::InvokePayload::json_text(args),
                          [&](CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get();
  }

  // Calls the installer directly, skipping JSON argument parsing, always for centerface at a path
  // on the storage server.
  std::expected<void, lib::CommandError> install(const std::string& path) {
    return start_model_install(context_, "centerface", storage_.url(path));
  }

  // The phases of the events sent from the `from`th on, "downloading" once however often it came.
  std::vector<std::string> phases(size_t from = 0) const {
    std::vector<std::string> kinds;
    const auto events = events_->events();
    for (size_t i = from; i < events.size(); ++i) {
      const auto& event = events[i];
      EXPECT_EQ(event.name, "model-download-progress");
      const auto payload = nlohmann::json::parse(event.payload_json);
      const std::string kind = payload["phase"]["kind"];
      // Runs of "downloading" collapse to one, and every other kind is kept. For example,
      // downloading, downloading, verifying, ready becomes downloading, verifying, ready.
      if (kinds.empty() || kinds.back() != kind || kind != "downloading") kinds.push_back(kind);
    }
    return kinds;
  }

  fs::path models() const { return app_data_.path() / "models"; }

  std::string model_ = model_bytes(1);
  std::string digest_ = sha256_of(model_);
  FakeHttpServer storage_;
  FakeHttpServer elsewhere_;
  // Atomic because the server's handler thread increments it while the test thread reads it.
  std::atomic<int> elsewhere_requests_{0};
  lumivar::testing::TempDir app_data_;
  lib::AppState state_;
  lib::BlockingPool pool_;
  std::shared_ptr<lumivar::testing::RecordingEventEmitter> events_ =
      std::make_shared<lumivar::testing::RecordingEventEmitter>();
  // Members initialize in declaration order. digest_ hashes model_, and context_ takes state_,
  // pool_, events_ and the temp folder's path, so each must stay declared above its user.
  lib::CommandContext context_{state_, pool_, events_, app_data_.path()};
  lib::CommandRegistry table_ = lib::build_command_table();
};

TEST_F(ModelInstallTest, InstallsThroughTheCommandWithProgressAndASidecar) {
  const auto answer = invoke("start_model_install",
                             R"({"modelId":"centerface","downloadUrl":")" + storage_.url("/model") + R"("})");
  ASSERT_EQ(answer.kind, CommandAnswer::Kind::Resolved) << answer.body;
  EXPECT_EQ(answer.body, "null");
  EXPECT_EQ(lumivar::testing::read_file(models() / "centerface.onnx"), model_);
  EXPECT_EQ(lumivar::testing::read_file(models() / "centerface.onnx.sha256"), digest_);
  EXPECT_FALSE(fs::exists(models() / "centerface.onnx.partial"));
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "verifying", "ready"}));

  const auto events = events_->events();
  // At least two downloading events plus verifying and ready.
  ASSERT_GE(events.size(), 4u);  // several chunks
  // The first 76 characters fix the key order and show that the first phase kind starts with "d".
  EXPECT_EQ(events.front().payload_json.substr(0, 76),
            R"({"modelId":"centerface","localFilename":"centerface.onnx","phase":{"kind":"d)");
  // The last two events are verifying and ready, so size - 3 is the final downloading event. It
  // must report all 300,000 bytes as both downloaded and total.
  const auto last_download = nlohmann::json::parse(events[events.size() - 3].payload_json);
  EXPECT_EQ(last_download["phase"]["bytes_downloaded"], model_.size());
  EXPECT_EQ(last_download["phase"]["bytes_total"], model_.size());

  // Installed models are reported ready without a download, and the cull may use them.
  EXPECT_EQ(invoke("is_model_installed", R"({"modelId":"centerface"})").body, "true");
  EXPECT_EQ(finalize::resolve_model_paths(&context_).centerface, models() / "centerface.onnx");
}

TEST_F(ModelInstallTest, RefusalsBeforeTheLockSendNothing) {
  struct Case {
    std::string model_id;
    std::string url;
    std::string body;
  };
  const std::string port = std::to_string(storage_.port());
  // Model ids match case-sensitively, a model needs a pinned digest, and a URL must name an
  // allowed S3 endpoint. The last case expects refusal of a URL whose part before @ looks like a
  // loopback host but whose host is 127.0.0.2.
  const Case cases[] = {
      {"CenterFace", storage_.url("/model"),
       R"({"code":"model_unavailable","message":"model id is not in the bundled model list"})"},
      {"eye_state", storage_.url("/model"),
       R"({"code":"model_unavailable","message":"model eye_state has no pinned digest in this build"})"},
      {"centerface", "http://bucket.s3.amazonaws.com/centerface.onnx",
       R"({"code":"path_not_allowed","message":"URL is not an allowed S3 endpoint"})"},
      {"centerface", "https://models.example.com/centerface.onnx",
       R"({"code":"path_not_allowed","message":"URL is not an allowed S3 endpoint"})"},
      {"centerface", "http://127.0.0.1:1@127.0.0.2:" + port + "/model",
       R"({"code":"path_not_allowed","message":"URL is not an allowed S3 endpoint"})"},
  };
  for (const auto& c : cases) {
    const auto answer =
        invoke("start_model_install", R"({"modelId":")" + c.model_id + R"(","downloadUrl":")" + c.url + R"("})");
    EXPECT_EQ(answer.kind, CommandAnswer::Kind::RejectedWithError) << c.url;
    EXPECT_EQ(answer.body, c.body) << c.url;
  }
  // None of these refusals sends a progress event or writes the model.
  EXPECT_TRUE(events_->events().empty());
  EXPECT_FALSE(fs::exists(models() / "centerface.onnx"));

  // Without the test seam, a loopback URL is refused like any other host.
  set_model_download_loopback_for_testing(false);
  // The same /model URL that installs successfully in the other tests.
  EXPECT_EQ(install("/model").error().code, lib::CommandErrorCode::PathNotAllowed);
}

TEST_F(ModelInstallTest, FailedDownloadsLeaveNoPartialAndKeepTheInstalledModel) {
  struct Case {
    std::string path;
    std::string message;
    std::vector<std::string> phases;
  };
  // Digest mismatches are matched only by this prefix, since the message continues past the
  // expected digest.
  const std::string mismatch_prefix = "Cloud fetch failed: sha256 mismatch for centerface: expected " + digest_;
  const Case cases[] = {
      {"/longer", "Cloud fetch failed: model centerface is larger than its pinned size", {"failed"}},
      {"/chunked", "Cloud fetch failed: model centerface exceeded its pinned size", {"downloading", "failed"}},
      {"/other", mismatch_prefix, {"downloading", "verifying", "failed"}},
      {"/empty", mismatch_prefix, {"verifying", "failed"}},
      {"/redirect", mismatch_prefix, {"downloading", "verifying", "failed"}},
      {"/missing", "Cloud fetch failed: network error (404 Not Found) for " + storage_.url("/missing"), {"failed"}},
  };
  // An earlier good install survives every failure before the rename.
  lumivar::testing::write_file(models() / "centerface.onnx", "older model");
  lumivar::testing::write_file(models() / "centerface.onnx.sha256", sha256_of("older model"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Counts the earlier events so phases() looks only at this case's events.
    const size_t before = events_->events().size();
    const auto failed = install(c.path);
    ASSERT_FALSE(failed.has_value());
    // Every case reports NetworkUnavailable, digest mismatch and oversize included.
    EXPECT_EQ(failed.error().code, lib::CommandErrorCode::NetworkUnavailable);
    EXPECT_TRUE(failed.error().message.starts_with(c.message)) << failed.error().message;
    EXPECT_EQ(phases(before), c.phases);
    const auto last = nlohmann::json::parse(events_->events().back().payload_json);
    // The final failed event carries the same message the call returns.
    EXPECT_EQ(last["phase"]["reason"], failed.error().message);
    EXPECT_FALSE(fs::exists(models() / "centerface.onnx.partial"));
    EXPECT_EQ(lumivar::testing::read_file(models() / "centerface.onnx"), "older model");
  }
  EXPECT_EQ(elsewhere_requests_.load(), 0);  // the redirect target never heard from us
}

TEST_F(ModelInstallTest, SidecarThatCannotBeWrittenFailsButKeepsTheModel) {
  fs::create_directories(models() / "centerface.onnx.sha256");  // a folder where the sidecar goes
  const auto failed = install("/model");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, lib::CommandErrorCode::FileSystem);
  EXPECT_EQ(phases().back(), "failed");
  // The model holds the new bytes even though the call failed, so the model reached its place
  // before the sidecar write.
  EXPECT_EQ(lumivar::testing::read_file(models() / "centerface.onnx"), model_);
}

TEST_F(ModelInstallTest, LeftoverPartialIsRewrittenNotResumed) {
  fs::create_directories(models());
  // 250,000 bytes is short of the 300,000-byte model. Resuming would keep these 'x' bytes at the
  // start, so equality with model_ shows the download restarted from zero.
  lumivar::testing::write_file(models() / "centerface.onnx.partial", std::string(250'000, 'x'));
  ASSERT_TRUE(install("/model").has_value());
  EXPECT_EQ(lumivar::testing::read_file(models() / "centerface.onnx"), model_);
}

// Links planted at the partial and sidecar paths, pointing out of the models folder, are removed
// or replaced, never written through: the files they point at keep their bytes after a failed
// and after a good download, and the installed model and its sidecar are files of their own.
TEST_F(ModelInstallTest, LinksAtThePartialAndSidecarPathsAreNeverWrittenThrough) {
  lumivar::testing::TempDir outside;
  fs::create_directories(models());
  const fs::path partial = models() / "centerface.onnx.partial";
  const fs::path sidecar = models() / "centerface.onnx.sha256";
  // The links are planted again before each run: /other fails its digest check, then /model
  // succeeds.
  for (const std::string path : {"/other", "/model"}) {
    SCOPED_TRACE(path);
    lumivar::testing::write_file(outside / "partial-target", "not a model");
    lumivar::testing::write_file(outside / "sidecar-target", "not a digest");
    for (const auto& [link, target] :
         {std::pair{partial, outside / "partial-target"}, {sidecar, outside / "sidecar-target"}}) {
      fs::remove(link);
      fs::create_symlink(target, link);
    }
    const bool good = path == "/model";
    EXPECT_EQ(install(path).has_value(), good);
    // Compared as a whole: a failure would print the model's bytes.
    EXPECT_TRUE(lumivar::testing::read_file(outside / "partial-target") == "not a model");
    EXPECT_TRUE(lumivar::testing::read_file(outside / "sidecar-target") == "not a digest");
    // symlink_status looks at the link itself, so a dangling or kept link at the partial path
    // would also fail this.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
  }
  // symlink_status again: the model and the sidecar must be plain files, not links left at their
  // paths.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(models() / "centerface.onnx")));
  EXPECT_TRUE(lumivar::testing::read_file(models() / "centerface.onnx") == model_);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sidecar)));
  EXPECT_EQ(lumivar::testing::read_file(sidecar), digest_);
}

// A process that died between the rename and the sidecar write left the right bytes without a
// sidecar: the cull uses them, and the next install only writes the sidecar.
TEST_F(ModelInstallTest, CrashBeforeTheSidecarLosesNoGoodModel) {
  fs::create_directories(models());
  lumivar::testing::write_file(models() / "centerface.onnx", model_);
  EXPECT_EQ(finalize::resolve_model_paths(&context_).centerface, models() / "centerface.onnx");
  EXPECT_TRUE(fs::exists(models() / "centerface.onnx"));

  lumivar::testing::write_file(models() / "centerface.onnx.sha256", "torn");
  // /missing would answer 404, so success here shows no download took place. The torn sidecar is
  // replaced with the pinned digest.
  ASSERT_TRUE(start_model_install(context_, "centerface", storage_.url("/missing")).has_value());
  EXPECT_EQ(phases(), std::vector<std::string>{"ready"});
  EXPECT_EQ(lumivar::testing::read_file(models() / "centerface.onnx.sha256"), digest_);
  EXPECT_EQ(lumivar::testing::read_file(models() / "centerface.onnx"), model_);
}

TEST_F(ModelInstallTest, ConcurrentInstallsOfOneModelDownloadOnce) {
  std::atomic<int> downloads{0};
  // The 200 ms delay keeps the first request in flight while the second install starts, so the two
  // overlap.
  storage_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++downloads;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.set_content(model_, "application/octet-stream");
  });
  auto first = std::async(std::launch::async, [&] { return install("/slow"); });
  auto second = std::async(std::launch::async, [&] { return install("/slow"); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // One server hit serves two installs, yet each call gets its own ready event.
  EXPECT_EQ(downloads.load(), 1);
  int ready = 0;
  for (const auto& event : events_->events())
    ready += nlohmann::json::parse(event.payload_json)["phase"]["kind"] == "ready";
  EXPECT_EQ(ready, 2);
}

TEST_F(ModelInstallTest, StatusOfMissingInstallingReadyAndCorruptModels) {
  const auto installed = [&] { return invoke("is_model_installed", R"({"modelId":"centerface"})").body; };
  EXPECT_EQ(installed(), "false");  // no models folder at all
  // Asking for the status does not create the models folder.
  EXPECT_FALSE(fs::exists(models()));

  fs::create_directories(models());
  lumivar::testing::write_file(models() / "centerface.onnx.partial", model_.substr(0, 1000));
  EXPECT_EQ(installed(), "false");  // installing

  lumivar::testing::write_file(models() / "centerface.onnx", model_);
  EXPECT_EQ(installed(), "true");  // pinned bytes, no sidecar needed

  // A sidecar matching corrupt bytes does not make them installed, because the bytes must match
  // the pinned digest. The query leaves both files in place.
  lumivar::testing::write_file(models() / "centerface.onnx", "corrupt");
  lumivar::testing::write_file(models() / "centerface.onnx.sha256", sha256_of("corrupt"));
  EXPECT_EQ(installed(), "false");
  EXPECT_TRUE(fs::exists(models() / "centerface.onnx"));
  EXPECT_TRUE(fs::exists(models() / "centerface.onnx.sha256"));

  EXPECT_EQ(invoke("is_model_installed", R"({"modelId":"Expression"})").body,
            R"({"code":"model_unavailable","message":"model id is not in the bundled model list"})");
}

TEST_F(ModelInstallTest, DiskCheckNeedsTheFourModelsAndAGibibyte) {
  const auto answer = invoke("check_model_install_disk_space", "{}");
  ASSERT_EQ(answer.kind, CommandAnswer::Kind::Resolved) << answer.body;
  // ordered_json keeps the keys in the order they were sent, so the key list checks that order.
  const auto check = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : check.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mount", "requiredBytes", "availableBytes", "ok"}));
  // 1,102,068,021 = 1,073,741,824 (one gibibyte) + 28,326,197, the total the last line expects
  // from bundled_models_total_bytes. The fixture's table would sum to only 300,000 + 46,494 =
  // 346,494.
  EXPECT_EQ(check["requiredBytes"], 1'102'068'021u);  // the built-in sizes, whatever the test table
  EXPECT_EQ(check["ok"], check["availableBytes"].get<uint64_t>() >= 1'102'068'021u);
  EXPECT_EQ(bundled_models_total_bytes(), 28'326'197u);
}

}  // namespace
}  // namespace lumivar::imaging::model_install
