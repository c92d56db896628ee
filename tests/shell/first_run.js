// First start: commands, events, the asset scope, the policy, a sub-frame's messages, a screenshot
// and a clean exit; a second launch is made by the driver once "ready" is written.
(async () => {
  const out = {};
  try {
    await waitFor(() => document.body.dataset.ready === "true", "the start page");
    out.product = document.getElementById("product").textContent;
    out.version = document.getElementById("version").textContent;
    out.reportShown = !document.getElementById("unclean-exit").hidden;
    out.report = await settle(lumivar.invoke("take_unclean_exit_report", {}));
    out.cancel = await settle(lumivar.invoke("cancel_upload", { engagementId: "eng-1" }));
    out.cancelMissingKey = await settle(lumivar.invoke("cancel_upload", {}));
    out.unknownCommand = await settle(lumivar.invoke("Cancel_upload", { engagementId: "eng-1" }));
    out.currentLinkAtStart = await lumivar.deepLink.getCurrent();

    // The content-security policy refuses inline scripts.
    const inline = document.createElement("script");
    inline.textContent = "window.inlineScriptRan = true;";
    document.body.appendChild(inline);
    out.inlineScriptRan = window.inlineScriptRan === true;

    // The asset protocol serves files in its scope only, by their canonical path.
    const asset = (p) => lumivar.convertFileSrc(p);
    out.assetInScope = await loadImage(asset(window.ASSET_DIR + "/previews/dot.png"));
    out.assetOutOfScope = await loadImage(asset(window.ASSET_DIR + "/outside.png"));
    out.assetDotDot = await loadImage(asset(window.ASSET_DIR + "/previews/../outside.png"));
    out.assetLink = await loadImage(asset(window.ASSET_DIR + "/previews/link.png"));

    // A sub-frame of the app's own origin has no secret: its messages are refused.
    const frameAnswers = [];
    window.addEventListener("message", (e) => { if (e.data && e.data.probe) frameAnswers.push(e.data); });
    const frame = document.createElement("iframe");
    frame.src = "index.html?frame";
    document.body.appendChild(frame);
    await waitFor(() => frameAnswers.length >= 2, "the sub-frame's answers");
    out.frameAnswers = frameAnswers.map((a) => a.probe + ":" + a.outcome).sort();

    // Events: the deep link and the log record of a second launch.
    const links = [];
    const records = [];
    const unlistenLinks = lumivar.listen("deep-link", (e) => links.push(e.payload));
    lumivar.listen("log-record", (e) => records.push(e.payload));
    const ignored = [];
    const unlistenIgnored = lumivar.listen("deep-link", (e) => ignored.push(e.payload));
    unlistenIgnored();
    await hook("write", { name: "ready", text: "ready" });
    await waitFor(() => links.length > 0, "the deep-link event");
    await waitFor(() => records.some((r) => r.target === "single_instance"), "the second launch's log record");
    unlistenLinks();
    out.deepLinkEvent = links[0];
    out.deepLinkEventsAfterUnlisten = ignored.length;
    out.handOffRecord = records.find((r) => r.target === "single_instance").line;
    out.currentLink = await lumivar.deepLink.getCurrent();
    out.snapshot = await hook("snapshot", { name: "window.png" });
  } catch (err) {
    out.error = String(err && err.message ? err.message : err);
  }
  await writeResult("first_run.json", out);
  await lumivar.process.exit(0);
})();
