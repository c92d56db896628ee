// The bridge between the page and the program. A script injected into the top frame of the app's
// own pages gives the page `window.lumivar`: invoke(command, args) -> Promise, listen(event,
// handler) -> unlisten, and the framework calls. Every message carries a secret drawn at launch
// and known only to that script; a message without it (from a sub-frame such as a sign-in page,
// or from any page not served by the app) is refused. Events go the other way by running a small
// script in the top frame.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace lumivar::shell {

// The answer to one call: a JSON value that resolves the page's promise (ok) or rejects it.
struct CallReply {
  bool ok = true;
  nlohmann::json value;
};

// Answers one call; callable once, from any thread.
using ReplyFn = std::function<void(CallReply)>;

// Handles one call by name with its JSON arguments. Runs on the main thread; may answer later.
using CallHandler = std::function<void(const std::string& name, nlohmann::json args, ReplyFn reply)>;

// Main (UI) thread only, except `emit`, which is thread-safe.
class IpcBridge {
 public:
  IpcBridge(CallHandler commands, CallHandler framework_calls);
  IpcBridge(const IpcBridge&) = delete;
  IpcBridge& operator=(const IpcBridge&) = delete;

  // Registers the message channel and the injected script on `manager`, and remembers the view
  // that receives events. Both must outlive the bridge.
  void attach(WebKitUserContentManager* manager, WebKitWebView* view);

  // Sends event `name` with `payload` to the page's listeners. Callable from any thread; a
  // payload posted before the page is ready is dropped.
  void emit(std::string name, const nlohmann::json& payload);

  // The injected script's text (holds the secret).
  const std::string& bridge_script() const { return script_; }

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

  const CallHandler commands_;
  const CallHandler framework_calls_;
  const std::string secret_;
  const std::string script_;
  WebKitWebView* view_ = nullptr;  // owned by the window
};

}  // namespace lumivar::shell
