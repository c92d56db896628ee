// A run that is ended from outside: it only says when it is up.
(async () => {
  await waitFor(() => document.body.dataset.ready === "true", "the start page");
  await hook("write", { name: "ready", text: "ready" });
})();
