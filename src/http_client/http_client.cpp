/*
 * Implements the HTTP clients on libcurl's easy interface, with one fresh easy handle per hop.
 * send builds each handle from the client's settings and the current hop, and libcurl's callbacks
 * fill a Transfer with the status, headers and body (or feed the caller's sink), poll cancellation
 * and record body-source failures. map_curl_error turns a failed perform into an HttpError.
 * libcurl never follows redirects itself: send reads the status and Location, resolves the next
 * URL, drops credential headers across origins, rewrites method and body by status, and loops
 * under one shared deadline. Copies of a client share a Shared object whose libcurl share handle
 * caches connections, DNS results and TLS sessions under per-kind mutexes.
 */
#include "http_client/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http_client/curl_url.h"
#include "lib/logging.h"

namespace lumivar::http_client {
namespace {

constexpr std::string_view LOG_TARGET = "http_client";
// The piece of a streamed body libcurl asks for at a time: one read per megabyte of a camera file
// instead of sixteen with libcurl's 64 KiB default.
constexpr long UPLOAD_BUFFER_BYTES = 1'048'576;
// Headers that carry credentials: sent on only to the origin they were meant for.
constexpr std::array<std::string_view, 3> CREDENTIAL_HEADERS = {"authorization", "cookie",
                                                                "proxy-authorization"};

// Runs curl_global_init once per process, whichever thread comes first; create, library_default
// and send each call it before making any libcurl handle.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive equality for header names; lengths must match first, so "Cookie" never
// equals "Cookies". Bytes are cast to unsigned char before tolower so values above 127 stay
// defined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UrlHandle = detail::CurlUrl;
using detail::curl_url_part;

// Scheme, host and port of a URL; the unit within which credentials may travel.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = curl_url_part(handle.get(), CURLUPART_SCHEME);
  auto host = curl_url_part(handle.get(), CURLUPART_HOST);
  auto port = curl_url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return Origin{lowercase(*scheme), lowercase(*host), port.value_or("")};
}

// The absolute URL of a Location header relative to the URL that answered.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  return curl_url_part(handle.get(), CURLUPART_URL);
}

// The statuses send follows; 300 and 304 go back to the caller as they are.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  // Points at the hop being sent, not the caller's request; callbacks read its body source, sink,
  // on_head and cancel check.
  const HttpRequest* request = nullptr;
  bool follows_redirects = false;
  HttpResponse response;
  bool head_received = false;  // a final (non-1xx) response head arrived
  bool head_reported = false;  // on_head was called for the current response
  // Set when body_sink, on_head or is_cancelled asked to stop; map_curl_error reports it as
  // is_cancelled.
  bool stopped_by_caller = false;
  std::optional<std::string> source_error;  // why the body source ended the transfer
};

// Upload-mode read callback: fills libcurl's buffer from the body source. A read error is kept in
// source_error for map_curl_error and aborts the transfer; a return of 0 tells libcurl the body
// has ended.
size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->request->body_source->read(std::span<std::byte>(reinterpret_cast<std::byte*>(buffer), size * count));
  if (!n) {
    t->source_error = std::move(n.error());
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// Called when libcurl must send the body again. Only a seek to the first byte can be served, by
// rewinding the source; any other offset is declined with CANTSEEK.
int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return t->request->body_source->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Write callback: each chunk goes either to body_sink or onto response.body; returning n tells
// libcurl the whole chunk was taken.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The body of a redirect that will be followed is not the caller's content.
  if (t->follows_redirects && is_redirect_status(t->response.status) &&
      t->response.header("location"))
    return n;
  if (t->request->body_sink) {
    if (!t->request->body_sink(
            std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n))) {
      t->stopped_by_caller = true;
      return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

// Called once per header line, the status line and the blank line ending each head included;
// trailing CR and LF are cut before matching.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // For "HTTP/1.1 200 OK" the first space is at index 8 and from_chars reads 200; a line without a
  // space leaves the status at 0. Headers of an earlier head are dropped, so only the last head's
  // headers remain.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response head (after 100 Continue)
    t->head_reported = false;
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos)
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    t->response.status = status;
  } else if (line.empty()) {
    if (t->response.status < 200 || t->head_reported) return n;  // interim head, or trailers
    t->head_received = true;
    t->head_reported = true;
    // A redirect that send will follow is not passed to on_head, so the caller only sees the head
    // of the response it gets.
    const bool followed = t->follows_redirects && is_redirect_status(t->response.status) &&
                          t->response.header("location");
    if (!followed && t->request->on_head && !t->request->on_head(t->response)) {
      t->stopped_by_caller = true;
      return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The value starts after leading spaces and tabs; the name keeps its received case, and lines
    // without a colon are skipped.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

// Installed only when the hop has is_cancelled; a non-zero return makes libcurl end the transfer
// with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->is_cancelled && t->request->is_cancelled()) {
    t->stopped_by_caller = true;
    return 1;
  }
  return 0;
}

// The default category is Body once a final head arrived and Request before it, so a reset
// mid-download is Body and a dropped request is Request. Connect, resolve and TLS failures force
// Request and set is_connect; a malformed URL or refused protocol becomes Builder.
HttpError map_curl_error(CURLcode code, const Transfer& t, const std::string& url,
                         const char* error_buffer, long os_errno) {
  HttpError error;
  // An operating-system time-out (a connect or read that the kernel gave up on) is a time-out
  // too, whatever stage libcurl reports it at.
  error.is_timeout = os_errno == ETIMEDOUT;
  error.url = url;
  error.detail =
      error_buffer != nullptr && *error_buffer != '\0' ? error_buffer : curl_easy_strerror(code);
  error.category = t.head_received ? HttpErrorCategory::Body : HttpErrorCategory::Request;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      error.is_timeout = true;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      error.is_connect = true;
      error.category = HttpErrorCategory::Request;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      error.category = HttpErrorCategory::Builder;
      break;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      // A write error or abort counts as cancelled only when one of the caller's callbacks asked
      // to stop.
      error.is_cancelled = t.stopped_by_caller;
      break;
    default:
      break;
  }
  // A body-source failure replaces libcurl's text with the source's own reason.
  if (t.source_error) error.detail = "request body: " + *t.source_error;
  return error;
}

}  // namespace

// The connection, DNS and TLS-session cache shared by the copies of one client; libcurl calls
// the lock functions around every use. Thread-safe.
class HttpClient::Shared {
 public:
  // Registers lock and unlock with this object as user data, then shares connections, DNS results
  // and TLS sessions. libcurl keeps `this`, which is why Shared is not copyable and lives behind a
  // shared_ptr. If curl_share_init fails the handle stays null and create reports a Builder error.
  Shared() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  CURLSH* handle() const { return share_; }

 private:
  // One mutex per kind of shared data; the modulo keeps any value libcurl passes inside the array.
  // The access mode is ignored, so shared and exclusive uses both take the mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)
        ->mutexes_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST]
        .lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)
        ->mutexes_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST]
        .unlock();
  }

  CURLSH* share_;  // const after construction
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Searches in received order, so a repeated header yields its first value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Statuses below 400, redirects included, are not errors; the URL is the one that answered, after
// followed redirects.
std::optional<HttpError> error_for_status(const HttpResponse& response) {
  if (response.status < 400) return std::nullopt;
  HttpError error;
  error.category = HttpErrorCategory::Status;
  error.status = response.status;
  error.url = response.url;
  return error;
}

HttpError decode_error(std::string_view url, std::string detail) {
  HttpError error;
  error.category = HttpErrorCategory::Decode;
  error.url = std::string(url);
  error.detail = std::move(detail);
  return error;
}

// Fails only when the share handle cannot be made; the settings are copied into the client as
// given.
std::expected<HttpClient, HttpError> HttpClient::create(const ClientSettings& settings) {
  ensure_curl_initialised();
  auto shared = std::make_shared<Shared>();
  if (shared->handle() == nullptr) {
    HttpError error;
    error.category = HttpErrorCategory::Builder;
    error.detail = "curl_share_init failed";
    return std::unexpected(error);
  }
  return HttpClient(settings, std::move(shared));
}

// No shared cache, so each send opens its own connections. Connect time-out and keep-alive are
// cleared so libcurl's defaults apply; read and total time-outs are unset by default.
HttpClient HttpClient::library_default() {
  ensure_curl_initialised();
  ClientSettings settings;
  settings.connect_timeout.reset();
  settings.tcp_keepalive.reset();
  settings.follow_redirects = true;
  return HttpClient(settings, nullptr);
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  ensure_curl_initialised();
  using Clock = std::chrono::steady_clock;
  // The request's time-out wins over the client's. One deadline covers every hop: with 30 s and a
  // first hop taking 12 s, the second hop gets about 18000 ms.
  const auto total = request.timeout ? request.timeout : settings_.total_timeout;
  const bool has_deadline = total.has_value();
  const Clock::time_point deadline = Clock::now() + total.value_or(std::chrono::milliseconds(0));

  HttpRequest hop = request;  // method, URL, headers and body of the current hop
  // Each pass sends one hop on a new easy handle; the loop only ends by returning a response or an
  // error.
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
      HttpError error;
      error.category = HttpErrorCategory::Builder;
      error.url = hop.url;
      error.detail = "curl_easy_init failed";
      return std::unexpected(error);
    }
    CURL* h = easy.get();
    // libcurl writes its own failure text here; it is a local of this pass, so it outlives
    // perform.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.request = &hop;
    transfer.follows_redirects = settings_.follow_redirects;
    transfer.response.url = hop.url;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, hop by hop
    // Keeps libcurl from using signals for its time-outs, which matters when send runs on many
    // threads at once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (shared_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle());
    if (settings_.connect_timeout)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings_.connect_timeout->count()));
    if (settings_.tcp_keepalive) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE,
                       static_cast<long>(settings_.tcp_keepalive->count()));
    }
    if (settings_.read_timeout) {
      // Less than one byte per second over the whole read time-out: nothing arrived.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(settings_.read_timeout->count()));
    }
    if (has_deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // At least 1 ms: a passed deadline would give 0 or less, and 0 means no time-out to libcurl.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    }

    bool has_content_type = false;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // Once the list is non-empty the returned head equals the current pointer, and
    // unique_ptr::reset frees the old pointer after storing the new one; releasing first keeps
    // reset from freeing the list it holds.
    const auto add_header = [&](const std::string& line) {
      // curl_slist_append returns the head of the list, or null (list unchanged) when out of
      // memory.
      if (curl_slist* head = curl_slist_append(headers.get(), line.c_str()); head != nullptr) {
        (void)headers.release();
        headers.reset(head);
      }
    };
    for (const auto& [name, value] : hop.headers) {
      if (iequals(name, "content-type")) has_content_type = true;
      // An empty value is written "Name;", libcurl's form for sending a header with no value,
      // since "Name:" would remove the header.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // "Name:" with nothing after the colon removes a header libcurl would add.
    for (const std::string& name : hop.omitted_default_headers) add_header(name + ":");

    // POST, PUT and PATCH always carry a body, even an empty one, so they get a Content-Length of
    // 0 for an empty string.
    const bool sends_body = hop.body_source != nullptr || !hop.body.empty() || hop.method == "POST" ||
                            hop.method == "PUT" || hop.method == "PATCH";
    if (hop.body_source != nullptr) {
      // Upload mode with the length set: Content-Length, never chunked. Upload mode means PUT.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_BYTES);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hop.body_source->size()));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read_body);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek_body);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
      // A POST or PATCH with a body source stays in upload mode but sends its own method name.
      if (hop.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (sends_body) {
      if (hop.body_source == nullptr) {
        // The explicit size makes libcurl send body.size() bytes instead of measuring a C string,
        // so zero bytes are kept. libcurl does not copy the data: hop.body must stay unchanged
        // until perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
      }
      // No form content type of libcurl's own (presigned uploads sign theirs), no 100-continue
      // wait.
      if (!has_content_type) add_header("Content-Type:");
      add_header("Expect:");
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // libcurl calls the progress callback only while NOPROGRESS is 0, so it is switched on only
    // when there is a cancel check.
    if (hop.is_cancelled) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      long os_errno = 0;
      // The system errno lets map_curl_error count a kernel-level ETIMEDOUT as a time-out.
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      return std::unexpected(map_curl_error(code, transfer, hop.url, error_buffer, os_errno));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);

    const auto location = transfer.response.header("location");
    // Returned as received when redirects are off, the status is not a followed one, or there is
    // no Location: a 302 without Location reaches the caller.
    if (!settings_.follow_redirects || !is_redirect_status(transfer.response.status) || !location)
      return std::move(transfer.response);

    HttpError redirect_error;
    redirect_error.category = HttpErrorCategory::Redirect;
    redirect_error.url = hop.url;
    // redirects counts the hops already followed, so with MAX_REDIRECTS at 10, ten redirects are
    // followed and the eleventh fails.
    if (redirects >= MAX_REDIRECTS) {
      redirect_error.detail = "too many redirects";
      return std::unexpected(redirect_error);
    }
    const auto next_url = resolve_location(hop.url, *location);
    const auto next_origin = next_url ? origin_of(*next_url) : std::nullopt;
    // Also fails when the location cannot be resolved; since origin_of accepts any scheme, an ftp
    // or file target is refused here.
    if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
      redirect_error.detail = "redirect to an invalid or non-http location";
      return std::unexpected(redirect_error);
    }
    const int s = transfer.response.status;
    // Only 307 and 308 keep method and body, and only a non-empty body or a body source counts as
    // one to keep.
    const bool keeps_body =
        (s == 307 || s == 308) && (!hop.body.empty() || hop.body_source != nullptr);
    // Any change of scheme, host or port, such as https to http on one host, removes the
    // credential headers before the next send.
    if (origin_of(hop.url) != next_origin) {
      // A body can carry credentials (form fields, tokens): it is resent only to the same origin.
      if (keeps_body) {
        redirect_error.detail = "redirect would send the request body to another origin";
        return std::unexpected(redirect_error);
      }
      std::erase_if(hop.headers, [](const auto& header) {
        return std::any_of(CREDENTIAL_HEADERS.begin(), CREDENTIAL_HEADERS.end(),
                           [&](std::string_view name) { return iequals(header.first, name); });
      });
    }
    // 301, 302 and 303 turn any method but HEAD into a GET without a body; Content-Type and
    // Content-Length go with the body. A HEAD stays HEAD.
    if ((s == 301 || s == 302 || s == 303) && hop.method != "HEAD") {
      // The body does not go on to the new location; the request becomes a GET.
      hop.method = "GET";
      hop.body.clear();
      hop.body_source = nullptr;
      std::erase_if(hop.headers, [](const auto& header) {
        return iequals(header.first, "content-type") || iequals(header.first, "content-length");
      });
    }
    hop.url = *next_url;
    // The last hop has read the source; a 307 or 308 can only go on if it starts again at the
    // first byte.
    if (hop.body_source != nullptr && !hop.body_source->rewind()) {
      redirect_error.detail = "request body cannot be sent again";
      return std::unexpected(redirect_error);
    }
  }
}

namespace {

// Returns the configured client or, after logging the failure, one with libcurl's defaults, so
// these clients always exist.
HttpClient build_client(const ClientSettings& settings, std::string_view failure_text) {
  auto client = HttpClient::create(settings);
  if (client) return std::move(*client);
  log::error(LOG_TARGET, fmt::format("{}; falling back to libcurl defaults: {}", failure_text,
                                     describe_http_error(client.error())));
  return HttpClient::library_default();
}

}  // namespace

// No total time-out, so a long download runs on while at least one byte per second arrives,
// averaged over 60 s.
HttpClient build_transfer_client() {
  ClientSettings settings;
  settings.read_timeout = std::chrono::seconds(60);
  settings.follow_redirects = false;
  return build_client(settings, "failed to build no-redirect transfer client");
}

HttpClient build_default_client() {
  ClientSettings settings;
  settings.total_timeout = std::chrono::seconds(30);
  return build_client(settings, "failed to build HTTP client");
}

// No fallback: a failed build is logged and returned, so uploads never run on a client that
// follows redirects.
std::expected<HttpClient, HttpError> build_upload_client() {
  ClientSettings settings;
  settings.total_timeout = std::chrono::seconds(30);
  settings.follow_redirects = false;
  auto client = HttpClient::create(settings);
  if (!client) {
    log::error(LOG_TARGET, fmt::format("failed to build upload client: {}", describe_http_error(client.error())));
  }
  return client;
}

// A function-local static is built once, on the first call, even when threads call at the same
// time; later calls get the same client.
const HttpClient& transfer_client() {
  static const HttpClient client = build_transfer_client();
  return client;
}

const HttpClient& default_client() {
  static const HttpClient client = build_default_client();
  return client;
}

// The build result, error included, is kept for the life of the process; a failed upload client is
// not built again.
const std::expected<HttpClient, HttpError>& upload_client() {
  static const std::expected<HttpClient, HttpError> client = build_upload_client();
  return client;
}

}  // namespace lumivar::http_client
