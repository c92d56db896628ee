/*
 * Implements the two save commands: writing a CSV the front end built, and downloading a PDF from
 * a checked object-storage URL, each to a place the user picks in the save dialog. Both commands
 * read their arguments, get the managed NativeDialogs through with_dialogs, and turn the
 * SaveResult into JSON. A text save asks for a path, forces the ".csv" extension and writes the
 * file in place. A URL save validates the URL before any dialog. It then streams the body through
 * a BodyWriter into an exclusively created temporary file beside the target, fsyncs and closes it,
 * and renames it over the target only when every step succeeded.
 */
#include "commands/download/download.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include "commands/ipc_path/ipc_path.h"
#include "commands/ipc_path/object_storage_url.h"
#include "commands/state_file/state_file.h"
#include "http_client/http_client.h"
#include "imaging/error.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "lib/native_dialogs.h"

namespace lumivar::commands::download {
namespace {

namespace fs = std::filesystem;
using lib::CommandError;
using lib::CommandErrorCode;

// Refusal text of resolve_chosen_path when a dialog URL does not name a local file.
constexpr std::string_view URL_NOT_A_PATH = "URL is not a valid path";
// Number of random temporary names tried before create_temporary_beside gives up with file_exists.
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;

CommandError error_with(CommandErrorCode code, std::string message) {
  return lib::command_error_with_message(code, std::move(message));
}

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

CommandError write_failed(const std::error_code& ec) {
  return error_with(CommandErrorCode::FileSystem,
                    fmt::format("Failed to write file: {}", imaging::os_error_text(ec)));
}

// Shows the save dialog and turns its answer into a path; nothing when cancelled.
std::expected<std::optional<fs::path>, CommandError> ask_for_path(
    lib::NativeDialogs& dialogs, const std::string& suggested_filename, lib::FileFilter filter) {
  // The outer expected fails when the dialog channel is gone; the inner optional is empty when the
  // user cancelled.
  auto answer = dialogs.save_file(suggested_filename, {std::move(filter)});
  if (!answer) {
    return std::unexpected(
        error_with(CommandErrorCode::Internal,
                   fmt::format("Save dialog channel closed: {}", answer.error().reason)));
  }
  // A cancel is not an error: callers turn this empty optional into SaveResult{}, answered as
  // "cancelled".
  if (!*answer) return std::nullopt;
  auto path = resolve_chosen_path(**answer);
  if (!path) {
    return std::unexpected(
        error_with(CommandErrorCode::FileSystem,
                   fmt::format("Failed to resolve chosen path: {}", path.error())));
  }
  return std::move(*path);
}

// A new file beside `target`, created exclusively (so nothing that stood there is written
// through) with the usual permissions of a new file. Its name does not carry the target's, so a
// target name as long as the file system allows still has room for it. Errors: the open's error.
std::expected<std::pair<int, fs::path>, std::error_code> create_temporary_beside(
    const fs::path& target) {
  // Each attempt draws a fresh 32-bit value, so 0x1a2b gives ".lumivar-download.00001a2b.part" in
  // the target's folder.
  std::random_device random;
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    const fs::path tmp = target.parent_path() / fmt::format(".lumivar-download.{:08x}.part",
                                                            static_cast<uint32_t>(random()));
    // O_EXCL makes the open fail on any existing name, link included; 0666 is narrowed by the
    // process umask.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(fd, tmp);
    // Only a name clash is retried; any other failure, such as a missing folder or no permission,
    // ends the search at once.
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// The download into an open temporary file. Not thread-safe.
struct BodyWriter {
  // Borrowed descriptor; save_url closes it, never the writer.
  int fd = -1;
  uint64_t max_bytes = 0;
  uint64_t written = 0;
  // too_large and write_error tell fetch_into why the sink refused, since the sink itself only
  // answers true or false.
  bool too_large = false;
  std::error_code write_error;

  bool write(std::span<const std::byte> chunk) {
    // The cap is checked before writing, so nothing past it reaches disk: with max_bytes 100 and
    // 90 written, a 20-byte chunk gives 110 > 100 and is refused whole.
    if (written + chunk.size() > max_bytes) {
      too_large = true;
      return false;
    }
    auto done = state_file::write_all(
        fd, std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    if (!done) {
      write_error = done.error();
      return false;
    }
    // Counted only after the whole chunk is stored, so written matches the bytes in the file.
    written += chunk.size();
    return true;
  }
};

CommandError network_error(std::string_view prefix, const http_client::HttpError& error) {
  return error_with(CommandErrorCode::NetworkUnavailable,
                    fmt::format("{}: {}", prefix, http_client::describe_http_error(error)));
}

// Fetches `url` into `tmp` (open as `fd`). Errors as save_url_to_disk's.
std::expected<void, CommandError> fetch_into(const std::string& url, int fd, uint64_t max_bytes) {
  // The writer lives on this stack frame and the sink captures it by reference, so it must outlive
  // send.
  BodyWriter writer;
  writer.fd = fd;
  writer.max_bytes = max_bytes;
  http_client::HttpRequest request;
  request.url = url;
  request.body_sink = [&writer](std::span<const std::byte> chunk) { return writer.write(chunk); };
  auto response = http_client::transfer_client().send(request);
  // The writer's own failures are checked before the response, so a disk error or the size cap is
  // reported as such whatever error send returned.
  if (writer.write_error) return std::unexpected(write_failed(writer.write_error));
  if (writer.too_large) {
    return std::unexpected(
        error_with(CommandErrorCode::NetworkUnavailable,
                   fmt::format("Failed to read response body: the download is larger than {} bytes",
                               max_bytes)));
  }
  if (!response) {
    // Body-category errors mean the connection worked but the body broke off, which gets its own
    // message prefix.
    const bool body_broke_off = response.error().category == http_client::HttpErrorCategory::Body;
    return std::unexpected(network_error(
        body_broke_off ? "Failed to read response body" : "Network error fetching URL",
        response.error()));
  }
  if (!response->is_success()) {
    // A redirect or an informational answer is not the document either.
    http_client::HttpError status_error;
    // A status error is built by hand so describe_http_error formats it like any other HTTP
    // failure.
    status_error.category = http_client::HttpErrorCategory::Status;
    status_error.url = url;
    status_error.status = response->status;
    return std::unexpected(network_error("HTTP error from URL", status_error));
  }
  // The bytes are flushed to disk before the rename gives the file the target's name.
  if (::fsync(fd) != 0) return std::unexpected(write_failed(last_error()));
  return {};
}

std::expected<SaveResult, CommandError> save_url(lib::NativeDialogs& dialogs, std::string_view url,
                                                 const std::string& suggested_filename,
                                                 bool allow_loopback, uint64_t max_bytes) {
  // The URL is checked before any dialog opens; the checked form, not the caller's text, is what
  // gets fetched.
  auto checked = ipc_path::validate_s3_endpoint_url(url, allow_loopback);
  if (!checked)
    return std::unexpected(error_with(CommandErrorCode::PathNotAllowed, checked.error()));
  auto chosen = ask_for_path(dialogs, suggested_filename, lib::FileFilter{"PDF", {"pdf"}});
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return SaveResult{};
  const fs::path& target = **chosen;

  // The temporary file sits in the target's folder, so the later rename stays within one file
  // system.
  auto tmp = create_temporary_beside(target);
  if (!tmp) return std::unexpected(write_failed(tmp.error()));
  const auto [fd, tmp_path] = *tmp;
  std::expected<void, CommandError> fetched = fetch_into(*checked, fd, max_bytes);
  // The descriptor is always closed; a close failure only replaces a success, so the first error
  // is the one reported.
  if (::close(fd) != 0 && fetched) fetched = std::unexpected(write_failed(last_error()));
  // rename replaces the target in one step, and only after fetch and close both succeeded, so a
  // failed download leaves the old file untouched.
  if (fetched && ::rename(tmp_path.c_str(), target.c_str()) != 0)
    fetched = std::unexpected(write_failed(last_error()));
  if (!fetched) {
    ::unlink(tmp_path.c_str());
    return std::unexpected(fetched.error());
  }
  return SaveResult{target};
}

// Fetches the managed NativeDialogs (an error when none is managed), runs the save, and answers
// its SaveResult as JSON.
template <class Body>
lib::CommandOutcome with_dialogs(lib::CommandContext& ctx, const lib::CommandArgs& args,
                                 Body body) {
  auto dialogs = ctx.require_managed<lib::NativeDialogs>(args.command());
  if (!dialogs) return std::unexpected(dialogs.error());
  auto saved = body(**dialogs);
  if (!saved) return std::unexpected(saved.error());
  return save_result_json(*saved);
}

// Arguments are read in order and the first missing or mistyped one is returned before any dialog
// opens.
lib::CommandOutcome save_text_command(lib::CommandContext& ctx, const lib::CommandArgs& args) {
  auto contents = args.string("contents");
  if (!contents) return std::unexpected(contents.error());
  auto suggested = args.string("suggestedFilename");
  if (!suggested) return std::unexpected(suggested.error());
  auto extension = args.string("extension");
  if (!extension) return std::unexpected(extension.error());
  return with_dialogs(ctx, args, [&](lib::NativeDialogs& dialogs) {
    return save_text_to_disk(dialogs, *contents, *suggested, *extension);
  });
}

lib::CommandOutcome save_url_command(lib::CommandContext& ctx, const lib::CommandArgs& args) {
  auto url = args.string("url");
  if (!url) return std::unexpected(url.error());
  auto suggested = args.string("suggestedFilename");
  if (!suggested) return std::unexpected(suggested.error());
  return with_dialogs(ctx, args, [&](lib::NativeDialogs& dialogs) {
    return save_url_to_disk(dialogs, *url, *suggested);
  });
}

}  // namespace

json::OrderedJson save_result_json(const SaveResult& result) {
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = result.saved ? "saved" : "cancelled";
  // path_text turns the native bytes into valid UTF-8 for the JSON answer.
  if (result.saved) out["path"] = ipc_path::path_text(*result.saved);
  return out;
}

std::expected<fs::path, std::string> resolve_chosen_path(const lib::ChosenEntry& entry) {
  // A plain path from the dialog is used as it stands; only a URL entry is decoded.
  if (entry.path) return *entry.path;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(entry.url.c_str(), &host, nullptr);
  const bool local = path != nullptr && (host == nullptr || std::string_view(host) == "localhost");
  std::optional<fs::path> resolved;
  if (local) resolved = fs::path(path);
  // Both strings are freed whether or not they were used; g_free ignores null.
  g_free(host);
  g_free(path);
  if (!resolved) return std::unexpected(std::string(URL_NOT_A_PATH));
  return std::move(*resolved);
}

fs::path ensure_file_extension(const fs::path& path, std::string_view extension) {
  const std::string name = ipc_path::path_text(path.filename());
  const size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension, so ".csv" becomes ".csv.csv".
  if (dot != std::string::npos && dot != 0) {
    const std::string_view current = std::string_view(name).substr(dot + 1);
    // The comparison ignores ASCII case only: "Report.CSV" with "csv" is kept as it is, while
    // "report." has an empty extension and becomes "report..csv".
    const bool same =
        current.size() == extension.size() &&
        std::equal(current.begin(), current.end(), extension.begin(),
                   [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
    if (same) return path;
  }
  // The extension is appended to the whole native path text, so the folder part is kept exactly.
  return fs::path(path.native() + "." + std::string(extension));
}

std::expected<SaveResult, CommandError> save_text_to_disk(lib::NativeDialogs& dialogs,
                                                          std::string_view contents,
                                                          const std::string& suggested_filename,
                                                          std::string_view extension) {
  // Only "csv" is accepted, and it is checked before the dialog so a refused type never shows one.
  if (extension != "csv") {
    return std::unexpected(
        lib::command_error_from_static(CommandErrorCode::PathNotAllowed, UNSUPPORTED_EXPORT_TYPE));
  }
  auto chosen = ask_for_path(dialogs, suggested_filename, lib::FileFilter{"CSV", {"csv"}});
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return SaveResult{};
  // The extension is forced after the dialog because the user may type a name without it.
  const fs::path target = ensure_file_extension(**chosen, "csv");
  // O_TRUNC overwrites an existing file in place; unlike the URL save, no temporary file is used.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(write_failed(last_error()));
  std::error_code error;
  if (auto written = state_file::write_all(fd, contents); !written) error = written.error();
  // close runs even after a failed write, and its error counts only when the write succeeded.
  if (::close(fd) != 0 && !error) error = last_error();
  if (error) return std::unexpected(write_failed(error));
  return SaveResult{target};
}

std::expected<SaveResult, CommandError> save_url_to_disk(lib::NativeDialogs& dialogs,
                                                         std::string_view url,
                                                         const std::string& suggested_filename) {
  // Production settings: loopback URLs refused and the 512 MiB cap.
  return save_url(dialogs, url, suggested_filename, false, MAX_DOWNLOAD_BYTES);
}

std::expected<SaveResult, CommandError> save_url_to_disk_for_testing(
    lib::NativeDialogs& dialogs, std::string_view url, const std::string& suggested_filename,
    uint64_t max_bytes) {
  return save_url(dialogs, url, suggested_filename, true, max_bytes);
}

void register_download_commands(lib::CommandRegistry& registry) {
  // Both are registered in Task mode under the names the front end calls.
  registry.add("save_text_to_disk", lib::CommandMode::Task, save_text_command);
  registry.add("save_url_to_disk", lib::CommandMode::Task, save_url_command);
}

}  // namespace lumivar::commands::download
