/*
 * Serves the web view's two custom schemes. Both handlers share one SchemeContext holding the
 * content security policy and the asset scope, and both answer only for the host "localhost".
 * "app" looks up the request path among the embedded assets and returns the decompressed bytes
 * with the policy header. "asset" percent-decodes the path, resolves it through the scope and
 * streams the file when it is a regular file. Every response carries "Cache-Control: no-store" and
 * a MIME type chosen by file name.
 */
#include "uri_schemes.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include <libsoup/soup.h>

#include "embedded_assets.h"

namespace lumivar::shell {
namespace {

struct SchemeContext {
  std::string csp;
  const lib::AssetScope* scope = nullptr;
};

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool is_local_host(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* host = g_uri_get_host(uri);
  // A URI that fails to parse, has no host or has any host other than "localhost" is rejected.
  const bool ok = host != nullptr && std::string_view(host) == "localhost";
  g_uri_unref(uri);
  return ok;
}

void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length,
                 std::string_view mime, const std::pair<const char*, const char*>& header) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  const std::string mime_text(mime);
  webkit_uri_scheme_response_set_content_type(response, mime_text.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, header.first, header.second);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  const auto* ctx = static_cast<SchemeContext*>(data);
  if (!is_local_host(request)) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  auto body = load_embedded_asset(path);
  if (!body) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "no such asset");
    return;
  }
  // Mirrors load_embedded_asset's default, so the root path gets the MIME type of "index.html".
  const std::string_view name = path.empty() || path == "/" ? std::string_view("index.html") : path;
  const gint64 length = static_cast<gint64>(body->size());
  // The decompressed text is copied into GLib memory; the stream keeps those bytes alive after the
  // local reference is dropped.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), body->size()), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  // Embedded pages carry the content security policy; asset responses carry a CORS header instead.
  finish_with(request, stream, length, mime_type_for(name), {"Content-Security-Policy", ctx->csp.c_str()});
  g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* ctx = static_cast<SchemeContext*>(data);
  if (!is_local_host(request)) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  // For example, "/%2Fhome/u/a.png" decodes to "//home/u/a.png", which the loop below trims to
  // "/home/u/a.png".
  char* decoded = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  if (decoded == nullptr) {
    finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, "malformed path");
    return;
  }
  std::string requested = decoded;
  g_free(decoded);
  // The path may arrive with its own leading separator percent-encoded after the URL's one.
  while (requested.starts_with("//")) requested.erase(0, 1);
  // A path the scope rejects, or one that is not a regular file, such as a directory or a missing
  // file, ends with permission denied.
  const auto canonical = ctx->scope->resolve(requested);
  std::error_code ec;
  if (!canonical || !std::filesystem::is_regular_file(*canonical, ec)) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "path is not in the asset scope");
    return;
  }
  // If the size cannot be read, ec is set and the length goes out as -1, meaning unknown.
  const auto size = std::filesystem::file_size(*canonical, ec);
  GFile* file = g_file_new_for_path(canonical->c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (stream == nullptr) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish_with(request, G_INPUT_STREAM(stream), ec ? -1 : static_cast<gint64>(size),
              mime_type_for(canonical->filename().string()), {"Access-Control-Allow-Origin", APP_ORIGIN});
  g_object_unref(stream);
}

}  // namespace

void register_uri_schemes(WebKitWebContext* context, std::string content_security_policy,
                          const lib::AssetScope& scope) {
  // Lives as long as the web context, which lives until the process ends.
  auto* ctx = new SchemeContext{std::move(content_security_policy), &scope};
  // Both schemes share one context and no destroy function is given, so ctx is never freed.
  webkit_web_context_register_uri_scheme(context, "app", serve_app, ctx, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", serve_asset, ctx, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "asset"}) {
    // Registering them as secure and CORS-enabled makes WebKit treat the schemes as secure origins
    // and apply CORS to requests between them.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace lumivar::shell
