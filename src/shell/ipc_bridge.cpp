/*
 * Implements IpcBridge. The constructor draws a random hex secret and bakes it, with APP_ORIGIN
 * and the channel name, into the page script. attach registers the "lumivar" reply channel and
 * injects that script at document start in the top frame. Each incoming message is checked against
 * the view's current URI and the secret, then routed by its "kind" to the command or framework
 * handler. That handler gets a ReplyFn that serializes an {ok, value} envelope and returns it to
 * the page on the main thread. emit goes the other way, by evaluating a call to
 * window.__lumivarDeliver in the page.
 */
#include "ipc_bridge.h"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "lib/logging.h"
#include "main_thread.h"
#include "uri_schemes.h"

namespace lumivar::shell {
namespace {

constexpr const char* CHANNEL = "lumivar";
constexpr std::string_view TARGET = "ipc";
// 32 random bytes become 64 lowercase hex characters in the secret.
constexpr std::size_t SECRET_BYTES = 32;

std::string make_secret() {
  std::array<unsigned char, SECRET_BYTES> bytes{};
  // RAND_bytes returns 1 only on success; any other result means the bytes cannot be relied on.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness the bridge cannot tell its own page from a frame; refuse to start.
    throw std::runtime_error("no random bytes for the IPC secret");
  }
  std::string hex;
  // Each byte becomes two zero-padded hex digits, so 0x0a gives "0a" and the secret is always
  // twice SECRET_BYTES long.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Runs at document start in the top frame only; does nothing outside the app's own origin.
constexpr std::string_view SCRIPT_TEMPLATE = R"JS((function () {
  "use strict";
  if (window.top !== window || window.location.origin !== "@ORIGIN@") return;
  const secret = "@SECRET@";
  const channel = window.webkit.messageHandlers.@CHANNEL@;
  const post = channel.postMessage.bind(channel);
  function call(kind, name, args) {
    return post(JSON.stringify({ secret, kind, name, args: args === undefined ? {} : args }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.value;
      });
  }
  const listeners = new Map();
  let nextListener = 1;
  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try { handler({ event, payload }); } catch (err) { console.error(err); }
    }
  }
  Object.defineProperty(window, "__lumivarDeliver", { value: deliver });
  const framework = (name) => (args) => call("framework", name, args);
  window.lumivar = Object.freeze({
    invoke: (command, args) => call("invoke", command, args),
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Map());
      const id = nextListener++;
      listeners.get(event).set(id, handler);
      return () => { const h = listeners.get(event); if (h) h.delete(id); };
    },
    convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
    app: Object.freeze({ getName: framework("app|name"), getVersion: framework("app|version") }),
    deepLink: Object.freeze({ getCurrent: framework("deep_link|get_current") }),
    opener: Object.freeze({
      openUrl: (url) => call("framework", "opener|open_url", { url }),
      revealItemInDir: (path) => call("framework", "opener|reveal_item", { path }),
    }),
    process: Object.freeze({
      exit: (code) => call("framework", "process|exit", { code: code === undefined ? 0 : code }),
      relaunch: framework("process|restart"),
    }),
    updater: Object.freeze({
      check: framework("updater|check"),
      download: framework("updater|download"),
      install: framework("updater|install"),
      downloadAndInstall: framework("updater|download_and_install"),
    }),
  });
})();
)JS";

std::string build_script(const std::string& secret) {
  std::string s(SCRIPT_TEMPLATE);
  auto replace = [&s](std::string_view key, std::string_view value) {
    // Every occurrence of the key is replaced, and the search resumes after the inserted value, so
    // a value containing the key is not rescanned and the loop always ends.
    for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos + value.size())) {
      s.replace(pos, key.size(), value);
    }
  };
  // The origin fills the script's own check, so the injected code returns at once on any page
  // outside APP_ORIGIN.
  replace("@ORIGIN@", APP_ORIGIN);
  replace("@SECRET@", secret);
  replace("@CHANNEL@", CHANNEL);
  return s;
}

// Lengths are compared first because CRYPTO_memcmp needs equal-sized buffers; its byte comparison
// takes the same time wherever the first difference lies.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Holds what an asynchronous answer needs until it is sent on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Both objects are referenced here and released in the destructor, so the reply and its
  // JavaScript context outlive the signal handler until the answer is sent.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

// The shared_ptr lets the returned function be copied freely while one PendingReply exists; its
// references drop when the last copy, including the one captured by the queued main-thread task,
// is gone.
ReplyFn make_reply_fn(WebKitScriptMessageReply* reply, JSCValue* value) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  return [pending](CallReply answer) {
    nlohmann::json envelope = {{"ok", answer.ok}, {"value", std::move(answer.value)}};
    // Compact output with invalid UTF-8 replaced rather than thrown on, so a value with bad bytes
    // still yields a reply; for example {"ok":true,"value":3}.
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // WebKit objects may be touched only on the main thread, so the JavaScript string and the
    // reply are made there even when the handler answered from a worker.
    run_on_main([pending, text = std::move(text)] {
      JSCValue* result = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, result);
      g_object_unref(result);
    });
  };
}

}  // namespace

IpcBridge::IpcBridge(CallHandler commands, CallHandler framework_calls)
    : commands_(std::move(commands)),
      framework_calls_(std::move(framework_calls)),
      secret_(make_secret()),
      script_(build_script(secret_)) {}

void IpcBridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
  view_ = view;
  // The "::lumivar" detail limits the signal to this channel; it must match CHANNEL, which both
  // the registration and the script use.
  g_signal_connect(manager, "script-message-with-reply-received::lumivar", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, CHANNEL, nullptr);
  // Top frame only and at document start, so window.lumivar exists before the page's own scripts
  // run.
  WebKitUserScript* script =
      webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

gboolean IpcBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  static_cast<IpcBridge*>(self)->handle_message(value, reply);
  // Returning TRUE tells WebKit the message is handled and a reply will come, now or later through
  // the ReplyFn.
  return TRUE;
}

void IpcBridge::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Every refusal is logged with its reason, but the page's promise is rejected with the same
  // "refused" text, so the page learns no reason.
  auto refuse = [&](std::string_view why) {
    log::warn(TARGET, fmt::format("refused an IPC message: {}", why));
    webkit_script_message_reply_return_error_message(reply, "refused");
  };
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (page == nullptr || !std::string_view(page).starts_with(std::string(APP_ORIGIN) + "/")) {
    refuse("the page is not the app's own");
    return;
  }
  if (!jsc_value_is_string(value)) {
    refuse("not from the app's top frame");
    return;
  }
  char* raw = jsc_value_to_string(value);
  // With exceptions off, bad JSON yields a discarded value, which fails the is_object test below.
  nlohmann::json message = nlohmann::json::parse(raw, nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("secret") || !message["secret"].is_string() ||
      !same_secret(message["secret"].get<std::string>(), secret_)) {
    refuse("not from the app's top frame");
    return;
  }
  // A missing kind or name becomes an empty string; an empty kind reaches the final else branch.
  const auto kind = message.value("kind", std::string());
  const auto name = message.value("name", std::string());
  // Absent args become an empty object, the same as the script sends when the page passes
  // undefined.
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  ReplyFn answer = make_reply_fn(reply, value);
  if (kind == "invoke") {
    commands_(name, std::move(args), std::move(answer));
  } else if (kind == "framework") {
    framework_calls_(name, std::move(args), std::move(answer));
  } else {
    // Unknown kinds reject the page's promise through the normal reply path.
    answer({false, "unknown call kind"});
  }
}

void IpcBridge::emit(std::string name, const nlohmann::json& payload) {
  // JSON-encoding the name makes it a quoted string literal, so event "ready" with payload {"n":1}
  // gives window.__lumivarDeliver && window.__lumivarDeliver("ready", {"n":1}); the guard makes it
  // a no-op where the bridge script did not run.
  std::string script = fmt::format("window.__lumivarDeliver && window.__lumivarDeliver({}, {});",
                                   nlohmann::json(name).dump(), payload.dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace));
  run_on_main([this, script = std::move(script)] {
    // Before attach there is no view, and the event is dropped.
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace lumivar::shell
