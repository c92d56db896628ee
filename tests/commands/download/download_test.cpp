/*
 * Tests the save helpers. ensure_file_extension and resolve_chosen_path turn a dialog answer into
 * a file path, save_text_to_disk writes CSV text where a save dialog points, and save_url_to_disk
 * fetches a document into the chosen file. ScriptedDialogs hands out queued answers and records
 * each call's kind, suggested text and filters. FakeHttpServer serves fixed responses, each
 * handler counting requests. The _for_testing variant takes a byte limit and accepts the local
 * server, whereas save_url_to_disk refuses non-S3 URLs before any dialog. SaveCommands runs the
 * same work through the command table with JSON arguments.
 */
#include "commands/download/download.h"

#include <atomic>

#include <gtest/gtest.h>

#include "commands/app_command_fixture.h"
#include "commands/scripted_dialogs.h"
#include "lib/native_dialogs.h"
#include "support/fake_http_server.h"

namespace lumivar::commands::download {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::AppCommandTest;
using lumivar::testing::FakeHttpServer;
using lumivar::testing::json_text;
using lumivar::testing::read_file;
using lumivar::testing::RefusingPort;
using lumivar::testing::ScriptedDialogs;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// Counts the entries in a folder, used to show that no partial or temporary file remains.
size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(EnsureFileExtension, AppendsUnlessTheNameAlreadyEndsInIt) {
  // The suffix compare ignores case ("data.CSV" is kept) and needs a real extension. "report."
  // gains "..csv", and a bare ".csv" name counts as having no extension, so it becomes ".csv.csv".
  const std::pair<std::string, std::string> cases[] = {
      {"/d/data", "/d/data.csv"},       {"/d/data.CSV", "/d/data.CSV"},
      {"/d/data.csv", "/d/data.csv"},   {"/d/data.txt", "/d/data.txt.csv"},
      {"/d/report.", "/d/report..csv"}, {"/d/.csv", "/d/.csv.csv"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(ensure_file_extension(in, "csv"), fs::path(out)) << in;
}

TEST(ResolveChosenPath, TakesPathsAndLocalFileUrls) {
  // A chosen entry holds either a path or URL text. A path is taken as it is.
  EXPECT_EQ(resolve_chosen_path({fs::path("/a b/c.pdf"), ""}).value(), fs::path("/a b/c.pdf"));
  // Percent escapes are decoded, so "%20" becomes a space.
  EXPECT_EQ(resolve_chosen_path({std::nullopt, "file:///a%20b/c.pdf"}).value(),
            fs::path("/a b/c.pdf"));
  EXPECT_EQ(resolve_chosen_path({std::nullopt, "file://localhost/c.pdf"}).value(),
            fs::path("/c.pdf"));
  // Only file URLs with an empty or "localhost" host are accepted. Other schemes, other hosts and
  // non-URLs all give the same message.
  for (const std::string url : {"sftp://host/c.pdf", "file://elsewhere/c.pdf", "not a url"}) {
    EXPECT_EQ(resolve_chosen_path({std::nullopt, url}).error(), "URL is not a valid path") << url;
  }
}

class SaveText : public ::testing::Test {
 protected:
  ScriptedDialogs dialogs_;
  TempDir dir_;
};

TEST_F(SaveText, OnlyCsvExportsAreOffered) {
  // Only the exact text "csv" passes. The check runs before any dialog, so no call is recorded.
  for (const std::string extension : {"CSV", ".csv", "txt", ""}) {
    const auto refused = save_text_to_disk(dialogs_, "a,b", "export.csv", extension);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, lib::CommandErrorCode::PathNotAllowed);
    EXPECT_EQ(refused.error().message, "Unsupported export file type");
  }
  EXPECT_TRUE(dialogs_.calls().empty());
}

TEST_F(SaveText, WritesUnderTheChosenNameWithTheCsvExtension) {
  const std::pair<std::string, std::string> typed[] = {
      {"data", "data.csv"}, {"data.CSV", "data.CSV"}, {"data.txt", "data.txt.csv"}};
  for (const auto& [name, written] : typed) {
    dialogs_.answer_path(dir_ / name);
    // Contents are written byte for byte, including CRLF and a multi-byte UTF-8 sequence.
    EXPECT_EQ(save_text_to_disk(dialogs_, "a,b\r\n\xc3\xa9", "suggested.csv", "csv").value().saved,
              dir_ / written);
    EXPECT_EQ(read_file(dir_ / written), "a,b\r\n\xc3\xa9");
  }
  // The first call was a save dialog with the suggested name and a single CSV filter.
  const auto call = dialogs_.calls().at(0);
  EXPECT_EQ(call.kind, "save");
  EXPECT_EQ(call.text, "suggested.csv");
  ASSERT_EQ(call.filters.size(), 1u);
  EXPECT_EQ(call.filters[0].name, "CSV");
  EXPECT_EQ(call.filters[0].extensions, std::vector<std::string>{"csv"});

  // An existing file is replaced, also by empty contents.
  dialogs_.answer_path(dir_ / "data.csv");
  EXPECT_TRUE(save_text_to_disk(dialogs_, "", "x", "csv").has_value());
  EXPECT_EQ(read_file(dir_ / "data.csv"), "");
}

TEST_F(SaveText, CancelAndFailures) {
  dialogs_.cancel();
  // A cancelled dialog is a success with no saved path, serialised as status cancelled.
  EXPECT_EQ(
      json::dump_compact(save_result_json(save_text_to_disk(dialogs_, "a", "x", "csv").value())),
      R"({"status":"cancelled"})");
  // An answer holding only an unresolvable URL fails with the resolver's message behind a prefix.
  dialogs_.answer(std::vector<lib::ChosenEntry>{{std::nullopt, "sftp://host/x.csv"}});
  EXPECT_EQ(save_text_to_disk(dialogs_, "a", "x", "csv").error().message,
            "Failed to resolve chosen path: URL is not a valid path");
  // The parent folders do not exist, so the write fails with a FileSystem error.
  dialogs_.answer_path(dir_ / "no/such/folder/x.csv");
  const auto failed = save_text_to_disk(dialogs_, "a", "x", "csv");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, lib::CommandErrorCode::FileSystem);
  EXPECT_TRUE(failed.error().message.starts_with("Failed to write file: "))
      << failed.error().message;
  // With no answers left in the queue, the dialog channel is closed and reported as such.
  EXPECT_EQ(save_text_to_disk(dialogs_, "a", "x", "csv").error().message,
            "Save dialog channel closed: channel closed");
  // None of these failures left a file in dir_.
  EXPECT_EQ(entries_in(dir_.path()), 0u);
}

class SaveUrl : public ::testing::Test {
 protected:
  SaveUrl() {
    // Each handler increments requests_, so tests can tell whether any fetch happened at all.
    server_.server().Get("/doc.pdf", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("%PDF-1.7 body", "application/pdf");
    });
    server_.server().Get("/missing.pdf", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.server().Get("/moved.pdf", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // The redirect is not followed; the download treats the 302 as an HTTP error.
      res.status = 302;
      res.set_header("Location", "/doc.pdf");
    });
    server_.server().Get("/big.pdf", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // The 5000-byte body is tried against a limit of 4999, which refuses it, and a limit of
      // 5000, which saves it.
      res.set_content(std::string(5000, 'x'), "application/pdf");
    });
    server_.start();
    write_file(dir_ / "existing.pdf", "the old document");
  }

  // The default limit 1 << 20 is 1048576 bytes, far above every body served here.
  std::expected<SaveResult, lib::CommandError> save(const std::string& path_and_query,
                                                    uint64_t max_bytes = 1 << 20) {
    return save_url_to_disk_for_testing(dialogs_, server_.url(path_and_query), "Order 17.pdf",
                                        max_bytes);
  }
  // The failure's message, or "saved".
  std::string failure(const std::expected<SaveResult, lib::CommandError>& r) {
    if (r) return "saved";
    // Every download failure checked here must carry NetworkUnavailable, whatever its message.
    EXPECT_EQ(r.error().code, lib::CommandErrorCode::NetworkUnavailable) << r.error().message;
    return r.error().message;
  }

  FakeHttpServer server_;
  std::atomic<int> requests_{0};
  ScriptedDialogs dialogs_;
  TempDir dir_;
};

TEST_F(SaveUrl, SavesTheBodyUnderExactlyTheChosenName) {
  dialogs_.answer_path(dir_ / "order");
  // The name chosen in the dialog is used exactly, with no ".pdf" appended, and the query string
  // only affects the fetch.
  EXPECT_EQ(save("/doc.pdf?X-Amz-Signature=secret").value().saved, dir_ / "order");
  EXPECT_EQ(read_file(dir_ / "order"), "%PDF-1.7 body");
  const auto call = dialogs_.calls().at(0);
  EXPECT_EQ(call.text, "Order 17.pdf");
  EXPECT_EQ(call.filters.at(0).name, "PDF");
  EXPECT_EQ(call.filters.at(0).extensions, std::vector<std::string>{"pdf"});
  // Over an existing file.
  dialogs_.answer_path(dir_ / "existing.pdf");
  ASSERT_TRUE(save("/doc.pdf").has_value());
  EXPECT_EQ(read_file(dir_ / "existing.pdf"), "%PDF-1.7 body");
  // Overwriting keeps the count at two: order and existing.pdf.
  EXPECT_EQ(entries_in(dir_.path()), 2u);
  // A name as long as the file system allows.
  const std::string longest = std::string(251, 'n') + ".pdf";
  // 251 characters plus ".pdf" make a 255-character name.
  dialogs_.answer_path(dir_ / longest);
  ASSERT_TRUE(save("/doc.pdf").has_value());
  EXPECT_EQ(read_file(dir_ / longest), "%PDF-1.7 body");
  EXPECT_EQ(entries_in(dir_.path()), 3u);
}

TEST_F(SaveUrl, CancelledDialogFetchesNothing) {
  dialogs_.cancel();
  // Cancelling ends before any request, so the server count stays zero.
  EXPECT_FALSE(save("/doc.pdf").value().saved.has_value());
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(SaveUrl, FailedDownloadsLeaveTheChosenFileAlone) {
  const std::string base = server_.base_url();
  // Messages give the HTTP status and the URL without its query string. A body over max_bytes
  // fails while reading.
  const struct {
    std::string path;
    std::string message;
    uint64_t max_bytes;
  } cases[] = {
      {"/missing.pdf?X-Amz-Signature=secret",
       "HTTP error from URL: network error (404 Not Found) for " + base + "/missing.pdf", 1 << 20},
      {"/moved.pdf?sig=secret",
       "HTTP error from URL: network error (302 Found) for " + base + "/moved.pdf", 1 << 20},
      {"/big.pdf", "Failed to read response body: the download is larger than 4999 bytes", 4999},
  };
  // Each case runs twice: over existing.pdf, which must keep its old content, and to a new name,
  // which must not be created.
  for (const auto& c : cases) {
    dialogs_.answer_path(dir_ / "existing.pdf");
    EXPECT_EQ(failure(save(c.path, c.max_bytes)), c.message);
    dialogs_.answer_path(dir_ / "new.pdf");
    EXPECT_EQ(failure(save(c.path, c.max_bytes)), c.message);
  }
  dialogs_.answer_path(dir_ / "big.pdf");
  // A limit equal to the body size succeeds, so exactly max_bytes bytes are allowed.
  EXPECT_EQ(failure(save("/big.pdf", 5000)), "saved");

  RefusingPort refusing;
  dialogs_.answer_path(dir_ / "new.pdf");
  // A port that refuses connections gives a network error whose text leaves out the query string.
  const std::string refused = failure(
      save_url_to_disk_for_testing(dialogs_, refusing.url("/doc.pdf?sig=secret"), "x.pdf", 100));
  EXPECT_TRUE(refused.starts_with("Network error fetching URL: ")) << refused;
  EXPECT_EQ(refused.find("secret"), std::string::npos);

  EXPECT_EQ(read_file(dir_ / "existing.pdf"), "the old document");
  EXPECT_FALSE(fs::exists(dir_ / "new.pdf"));
  EXPECT_EQ(entries_in(dir_.path()), 2u);  // existing.pdf and big.pdf: no temporary file left
}

TEST_F(SaveUrl, OnlyObjectStorageUrlsBeforeAnyDialog) {
  // Refused cases: a non-S3 host, plain http to an S3 host, and an S3 host carrying user info.
  for (const std::string url :
       {"https://evil.example/doc.pdf", "http://bucket.s3.amazonaws.com/doc.pdf",
        "https://user@bucket.s3.amazonaws.com/doc.pdf"}) {
    const auto refused = save_url_to_disk(dialogs_, url, "x.pdf");
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().code, lib::CommandErrorCode::PathNotAllowed);
    EXPECT_EQ(refused.error().message, "URL is not an allowed S3 endpoint");
  }
  // The product path admits no loopback URL.
  EXPECT_FALSE(save_url_to_disk(dialogs_, server_.url("/doc.pdf"), "x.pdf").has_value());
  // All refusals happen before the dialog and before any request.
  EXPECT_TRUE(dialogs_.calls().empty());
  EXPECT_EQ(requests_.load(), 0);
}

class SaveCommands : public AppCommandTest {
 protected:
  SaveCommands() {
    // manage takes the unique_ptr, and the raw pointer kept here is used to script answers while
    // context_ holds the dialogs.
    auto dialogs = std::make_unique<ScriptedDialogs>();
    dialogs_ = dialogs.get();
    context_.manage<lib::NativeDialogs>(std::move(dialogs));
  }
  ScriptedDialogs* dialogs_ = nullptr;
  TempDir dir_;
};

TEST_F(SaveCommands, AnswerTheSaveResult) {
  dialogs_->answer_path(dir_ / "rows");
  // Argument keys are camelCase, and the answered path has ".csv" appended.
  EXPECT_EQ(result("save_text_to_disk",
                   R"({"contents":"a,b","suggestedFilename":"rows.csv","extension":"csv"})"),
            R"({"status":"saved","path":)" + json_text((dir_ / "rows.csv").string()) + "}");
  dialogs_->cancel();
  EXPECT_EQ(result("save_url_to_disk",
                   R"({"url":"https://b.s3.amazonaws.com/k.pdf","suggestedFilename":"k.pdf"})"),
            R"({"status":"cancelled"})");
  // A refused host shows up as a failed command carrying the path_not_allowed error.
  EXPECT_EQ(result("save_url_to_disk",
                   R"({"url":"https://example.com/k.pdf","suggestedFilename":"k.pdf"})"),
            R"(FAILED {"code":"path_not_allowed","message":"URL is not an allowed S3 endpoint"})");
  // Without suggestedFilename the arguments do not parse, which gives a RejectedWithText answer
  // rather than a command error.
  EXPECT_EQ(invoke("save_text_to_disk", R"({"contents":"a","extension":"csv"})").kind,
            lib::CommandAnswer::Kind::RejectedWithText);
}

}  // namespace
}  // namespace lumivar::commands::download
