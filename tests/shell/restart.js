// Restart through the process plugin: the first run asks for a restart, the restarted run (same
// arguments and environment) reports and exits.
(async () => {
  await waitFor(() => document.body.dataset.ready === "true", "the start page");
  const firstRun = (await hook("exists", { name: "restart-requested" })) !== "yes";
  if (firstRun) {
    await hook("write", { name: "restart-requested", text: "yes" });
    await lumivar.process.relaunch();
    return;
  }
  await writeResult("restart.json", { restarted: true, reportShown: !document.getElementById("unclean-exit").hidden });
  await lumivar.process.exit(7);
})();
