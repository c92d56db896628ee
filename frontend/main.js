// Start page: shows the product name and version, and the report of an unclean previous exit.
const api = window.lumivar;

async function showIdentity() {
  const [name, version] = await Promise.all([api.app.getName(), api.app.getVersion()]);
  document.getElementById("product").textContent = name;
  document.getElementById("version").textContent = `Version ${version}`;
}

async function showUncleanExit() {
  const report = await api.invoke("take_unclean_exit_report", {});
  if (report === null || report === undefined) return;
  const version = report.previousAppVersion ?? "an unknown version";
  document.getElementById("unclean-exit-text").textContent =
    `The previous session (${version}) did not close normally. Interrupted work is resumed automatically.`;
  document.getElementById("unclean-exit").hidden = false;
}

async function start() {
  try {
    await Promise.all([showIdentity(), showUncleanExit()]);
  } catch (err) {
    console.error("start page:", err);
  } finally {
    document.body.dataset.ready = "true";
  }
}

start();
