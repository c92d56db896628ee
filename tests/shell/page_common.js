// Helpers shared by the page scripts of the end-to-end test (prepended to each of them).
const testChannel = window.webkit.messageHandlers.lumivarTest;
const hook = (op, extra) => testChannel.postMessage(JSON.stringify({ op, ...extra }));
const writeResult = (name, value) => hook("write", { name, text: JSON.stringify(value) });

function waitFor(predicate, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      let value;
      try { value = predicate(); } catch (err) { reject(err); return; }
      if (value) { resolve(value); return; }
      if (Date.now() - started > 60000) { reject(new Error("timed out waiting for " + what)); return; }
      setTimeout(poll, 20);
    };
    poll();
  });
}

async function settle(promise) {
  try { return { ok: true, value: await promise }; } catch (err) { return { ok: false, value: err }; }
}

function loadImage(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("refused");
    img.src = src;
  });
}
