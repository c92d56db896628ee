// The start after a killed run: the page shows the unclean-exit report, which is taken only once.
(async () => {
  const out = {};
  try {
    await waitFor(() => document.body.dataset.ready === "true", "the start page");
    out.reportShown = !document.getElementById("unclean-exit").hidden;
    out.reportText = document.getElementById("unclean-exit-text").textContent;
    out.reportAgain = await settle(lumivar.invoke("take_unclean_exit_report", {}));
  } catch (err) {
    out.error = String(err && err.message ? err.message : err);
  }
  await writeResult("after_kill.json", out);
  await lumivar.process.exit(0);
})();
