// The program's HTTP(S) clients. Instead of each caller configuring its own, three process-wide
// clients are built once, on first use from any thread, with fixed time-outs and redirect rules:
//
//   client            connect  keep-alive  read (no data)  total  redirects
//   transfer_client   10 s     30 s        60 s            none   not followed (3xx returned)
//   default_client    10 s     30 s        none            30 s   followed, at most 10
//   upload_client     10 s     30 s        none            30 s   not followed (3xx returned)
//
// The upload client fails closed: when it cannot be built with these settings, callers get the
// error instead of a client with libcurl's defaults (which would follow redirects).
//
// Calls block the calling thread (run them on the blocking pool). TLS peers are verified against
// the system CA store. Redirects are followed by this module, hop by hop: the credential headers
// (Authorization, Cookie, Proxy-Authorization) go on only to the same origin (scheme, host, port),
// so a bearer token never reaches another host nor falls back to plain http, and only http and
// https locations are followed. A request body is sent again (307, 308) only to the same origin:
// a redirect that would carry it elsewhere fails with a Redirect error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client/error.h"

namespace lumivar::http_client {

// Most redirects the following client takes for one request.
inline constexpr int MAX_REDIRECTS = 10;

// Settings of one client. Options struct; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct ClientSettings {
  // Connection establishment, TLS handshake included. Default 10 s; nothing = no limit.
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(10);
  // Idle time before TCP keep-alive probes. Default 30 s; nothing = no probes.
  std::optional<std::chrono::seconds> tcp_keepalive = std::chrono::seconds(30);
  // Longest time without receiving data: the transfer ends when less than one byte per second
  // arrived, averaged over this span (libcurl's low-speed limit). Default none.
  std::optional<std::chrono::seconds> read_timeout;
  // Whole request, redirects included. Default none.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Follow 3xx answers with a Location (true) or hand them back (false). Default true.
  bool follow_redirects = true;
};

// A request body read piece by piece while it is sent, for bodies too large to hold in memory.
// The length is announced up front (Content-Length), so the body is never sent chunked. The
// owner keeps it alive for the whole send.
// Not thread-safe: const methods may run concurrently; mutation needs external locking (one send
// at a time reads it, on the sending thread).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes.
  virtual uint64_t size() const = 0;
  // Copies the next bytes into `buffer` and returns how many; 0 only at the end. Errors: a text
  // that ends the transfer (a Request or Body error whose detail carries it).
  virtual std::expected<size_t, std::string> read(std::span<std::byte> buffer) = 0;
  // Starts again from the first byte (libcurl sends again on a reused connection that the peer
  // had closed). False when the source cannot.
  virtual bool rewind() = 0;
};

struct HttpResponse;

// One request. Options struct; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Header lines as (name, value); values are sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or always for POST/PUT/PATCH
  // Streams the body from this source instead of `body` (libcurl's upload mode). Not owned; must
  // outlive the send. Default none.
  BodySource* body_source = nullptr;
  // Headers that libcurl adds by itself to leave out, such as "Accept". Default none.
  std::vector<std::string> omitted_default_headers;
  // Replaces the client's total time-out for this request. Default: the client's.
  std::optional<std::chrono::milliseconds> timeout;
  // Receives the response body chunk by chunk instead of HttpResponse::body; returning false stops
  // the transfer (a Body error with is_cancelled). Called on the calling thread.
  std::function<bool(std::span<const std::byte>)> body_sink;
  // Called once the head of the final response has arrived (status and headers; no body yet),
  // before any of its body reaches body_sink; returning false stops the transfer (a Body error
  // with is_cancelled). Called on the calling thread.
  std::function<bool(const HttpResponse& head)> on_head;
  // Polled during the transfer; returning true stops it (a Request or Body error with
  // is_cancelled).
  std::function<bool()> is_cancelled;
};

// One response. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct HttpResponse {
  int status = 0;
  std::string url;  // the URL that answered (after followed redirects)
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;  // empty when the request had a body_sink

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool is_success() const { return status >= 200 && status < 300; }
};

// A Status error for a response whose status is 400 or above; nothing otherwise.
std::optional<HttpError> error_for_status(const HttpResponse& response);

// A Decode error for a body of `url` that could not be decoded.
HttpError decode_error(std::string_view url, std::string detail);

// A client: settings plus a connection cache shared by its copies. Copies are cheap and share the
// cache. Thread-safe: send may run on many threads at once.
class HttpClient {
 public:
  // Errors: Builder when libcurl cannot set up the shared connection cache.
  static std::expected<HttpClient, HttpError> create(const ClientSettings& settings);
  // libcurl's own defaults: no time-outs, redirects followed. Never fails.
  static HttpClient library_default();

  // Sends one request and waits for the whole response (or the end of the body sink's transfer).
  // Errors: Builder (bad URL or scheme), Request (connect, TLS, send, time-out before the response
  // head), Redirect (bad or non-http location, more than MAX_REDIRECTS), Body (failure or time-out
  // while receiving the body). A non-2xx status is not an error: see error_for_status.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const ClientSettings& settings() const { return settings_; }

  class Shared;

 private:
  HttpClient(ClientSettings settings, std::shared_ptr<Shared> shared)
      : settings_(std::move(settings)), shared_(std::move(shared)) {}

  // const after construction
  ClientSettings settings_;
  // The connection cache: shared by every copy of this client so that they reuse connections.
  std::shared_ptr<Shared> shared_;
};

// Builders of the three clients; each logs "failed to build ..." under "http_client". The
// transfer and default builders return the library default client when building fails; the upload
// builder returns the error (Builder). Callers use the shared clients below.
HttpClient build_transfer_client();
HttpClient build_default_client();
std::expected<HttpClient, HttpError> build_upload_client();

// The process-wide clients, built on first use (the upload client's build error is kept too).
const HttpClient& transfer_client();
const HttpClient& default_client();
const std::expected<HttpClient, HttpError>& upload_client();

}  // namespace lumivar::http_client
