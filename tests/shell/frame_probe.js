// Runs in every sub-frame: tries to reach the commands without the app's secret and reports the
// outcome to the top frame.
if (window.top !== window) {
  const channel = window.webkit.messageHandlers.lumivar;
  const probe = (name, message) =>
    channel.postMessage(JSON.stringify(message)).then(
      () => window.top.postMessage({ probe: name, outcome: "accepted" }, "*"),
      () => window.top.postMessage({ probe: name, outcome: "refused" }, "*"));
  probe("no-secret", { kind: "invoke", name: "take_unclean_exit_report", args: {} });
  probe("guessed-secret", { secret: "0".repeat(64), kind: "invoke", name: "take_unclean_exit_report", args: {} });
}
