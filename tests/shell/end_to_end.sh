#!/usr/bin/env bash
# End-to-end run of the windowed program: a fresh HOME and XDG folders, a virtual X server and a
# private session bus shared by every launch. Checks commands, events, the asset scope, the
# policy, refusal of a sub-frame's messages, dropped files, a screenshot, the hand-off of a second
# launch, the clean exit, the unclean-exit report after a killed run, a restart, and the exit on a
# failed configuration.
#
#   end_to_end.sh PROGRAM
set -euo pipefail
program=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ "${LUMIVAR_E2E_INNER:-}" != 1 ]]; then
  export LUMIVAR_E2E_INNER=1
  exec xvfb-run -a dbus-run-session -- bash "${BASH_SOURCE[0]}" "$program"
fi

work=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
export XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.local/state"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
mkdir -p "$HOME"
app_data="$XDG_DATA_HOME/com.lumivar.photographer.qa"
marker="$app_data/run-marker.json"
python=/usr/bin/python3

fail() { echo "FAIL: $*" >&2; exit 1; }

# A page script: the shared helpers, the app data folder, then the scenario.
page_script() {
  local name=$1 out="$work/$1.js"
  { cat "$here/page_common.js"; printf 'window.ASSET_DIR = %s;\n' "$($python -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$app_data")"
    printf 'window.DROP_DIR = %s;\n' "$($python -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$work/dropped")"
    cat "$here/$name.js"; } >"$out"
  echo "$out"
}

wait_for_file() {  # path, pid of the program that must write it
  while [[ ! -e "$1" ]]; do
    kill -0 "$2" 2>/dev/null || fail "the program ended before writing $(basename "$1")"
    sleep 0.05
  done
}

# Files for the asset protocol: one in scope, one outside it, and a link from inside to outside.
png=iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==
mkdir -p "$app_data/previews"
base64 -d <<<"$png" >"$app_data/previews/dot.png"
base64 -d <<<"$png" >"$app_data/outside.png"
ln -s ../outside.png "$app_data/previews/link.png"
mkdir -p "$work/dropped"
base64 -d <<<"$png" >"$work/dropped/first.png"
base64 -d <<<"$png" >"$work/dropped/second.png"
mkdir -p "$app_data/models"
echo half >"$app_data/models/centerface.onnx.partial"

# 1. First start, with a second launch while it runs.
out1="$work/out1"
LUMIVAR_TEST_SCRIPT=$(page_script first_run) LUMIVAR_TEST_FRAME_SCRIPT="$here/frame_probe.js" \
  LUMIVAR_TEST_OUTPUT="$out1" "$program" >"$work/first.log" 2>"$work/first.err" &
first=$!
wait_for_file "$out1/ready" "$first"
[[ -f "$marker" ]] || fail "no run marker while the program runs"
marker_before=$(cat "$marker")
set +e
timeout 60 "$program" --some-switch 'lumivar-qa://auth/verify?page=2#top' 'lumivar://other' >"$work/second.log" 2>&1
second_rc=$?
set -e
[[ $second_rc -eq 0 ]] || fail "second launch ended with $second_rc: $(cat "$work/second.log")"
[[ "$(cat "$marker")" == "$marker_before" ]] || fail "the second launch touched the run marker"
set +e
wait "$first"
first_rc=$?
set -e
cat "$work/first.log"
[[ $first_rc -eq 0 ]] || fail "first instance ended with $first_rc: $(cat "$work/first.err")"
[[ ! -e "$marker" ]] || fail "the run marker is still there after a clean exit"
grep -q "crash-recovery sweep: scanning" "$work/first.log" || fail "the start-up recovery sweep did not run"
[[ ! -e "$app_data/models/centerface.onnx.partial" ]] || fail "the start-up sweep left a partial model download"

$python - "$out1/first_run.json" "$out1/window.png" "$work/first.log" <<'PY'
import json, struct, sys
result = json.load(open(sys.argv[1]))
problems = []
def expect(key, want):
    if result.get(key) != want:
        problems.append(f"{key}: got {result.get(key)!r}, want {want!r}")
expect("error", None)
expect("product", "Lumivar (QA)")
expect("version", "Version 0.13.0")
expect("reportShown", False)
expect("report", {"ok": True, "value": None})
expect("cancel", {"ok": True, "value": None})
expect("cancelMissingKey", {"ok": False, "value": "command cancel_upload missing required key engagementId"})
expect("unknownCommand", {"ok": False, "value": "Command Cancel_upload not found"})
expect("currentLinkAtStart", None)
expect("openFileUrl", {"ok": False, "value": "only http, https and mailto URLs can be opened"})
expect("revealMissing", {"ok": False, "value": "the item does not exist"})
expect("updateCheck", {"ok": False, "value": "the updater is not configured"})
expect("inlineScriptRan", False)
expect("assetInScope", "loaded")
expect("assetOutOfScope", "refused")
expect("assetDotDot", "refused")
expect("assetLink", "refused")
expect("droppedBeforeDrop", "refused")
expect("dropEvent", {"paths": [result.get("dropDir", "") + "/first.png", result.get("dropDir", "") + "/second.png"]})
expect("firstDropped", "loaded")
expect("secondDropped", "refused")
expect("frameAnswers", ["guessed-secret:refused", "no-secret:refused"])
expect("deepLinkEvent", ["lumivar-qa://auth/verify?page=2#top", "lumivar://other"])
expect("deepLinkEventsAfterUnlisten", 0)
expect("currentLink", ["lumivar-qa://auth/verify?page=2#top", "lumivar://other"])
expect("snapshot", "ok")
record = result.get("handOffRecord") or ""
if not record.endswith("[single_instance][INFO] second launch handed to the running instance (deep link: lumivar-qa://auth/verify)"):
    problems.append(f"hand-off record: {record!r}")
log = open(sys.argv[3]).read()
if "second launch handed to the running instance (deep link: lumivar-qa://auth/verify)\n" not in log:
    problems.append("the program's output lacks the hand-off record")
if "page=2" in log:
    problems.append("the deep link's query reached the log")
png = open(sys.argv[2], "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n":
    problems.append("the screenshot is not a PNG")
else:
    width, height = struct.unpack(">II", png[16:24])
    if width < 900 or height < 600:
        problems.append(f"the screenshot is {width}x{height}")
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
PY

# 2. A run ended from outside leaves the marker; the next start reports the unclean exit.
out2="$work/out2"
LUMIVAR_TEST_SCRIPT=$(page_script wait_to_be_killed) LUMIVAR_TEST_OUTPUT="$out2" "$program" >"$work/killed.log" 2>&1 &
killed=$!
wait_for_file "$out2/ready" "$killed"
kill -9 "$killed"
wait "$killed" || true
[[ -f "$marker" ]] || fail "a killed run removed its run marker"

out3="$work/out3"
set +e
LUMIVAR_TEST_SCRIPT=$(page_script after_kill) LUMIVAR_TEST_OUTPUT="$out3" timeout 120 "$program" >"$work/third.log" 2>&1
third_rc=$?
set -e
cat "$work/third.log"
[[ $third_rc -eq 0 ]] || fail "the start after the kill ended with $third_rc"
[[ ! -e "$marker" ]] || fail "the run marker is still there after the window was closed"
grep -q '\[run_marker\]\[WARN\] previous run did not exit cleanly (v0.13.0)' "$work/third.log" ||
  fail "no unclean-exit record after the kill"
$python - "$out3/after_kill.json" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
want = {"reportShown": True, "reportAgain": {"ok": True, "value": None}}
problems = [f"{k}: got {result.get(k)!r}, want {v!r}" for k, v in want.items() if result.get(k) != v]
if "0.13.0" not in result.get("reportText", ""):
    problems.append(f"report text: {result.get('reportText')!r}")
if "error" in result:
    problems.append(result["error"])
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
PY
# 3. A restart asked by the page ends the run normally and starts the program again, which
# becomes the running instance itself; the code of the final exit is the one the page gave.
out4="$work/out4"
set +e
LUMIVAR_TEST_SCRIPT=$(page_script restart) LUMIVAR_TEST_OUTPUT="$out4" timeout 120 "$program" >"$work/restart.log" 2>&1
restart_rc=$?
set -e
cat "$work/restart.log"
[[ $restart_rc -eq 7 ]] || fail "the restarted program ended with $restart_rc"
[[ -f "$out4/restart.json" ]] || fail "the restarted program did not run the page"
grep -q '"reportShown":false' "$out4/restart.json" || fail "a restart was taken for an unclean exit"
[[ ! -e "$marker" ]] || fail "the run marker is still there after the restarted run"

# 4. A failure while building the configuration ends the program with code 101 before setup.
set +e
LUMIVAR_TEST_FAIL_CONFIG=1 timeout 60 "$program" >"$work/config.log" 2>"$work/config.err"
config_rc=$?
set -e
[[ $config_rc -eq 101 ]] || fail "a failed configuration ended the program with $config_rc"
grep -qx 'creating the generated application configuration panicked' "$work/config.err" ||
  fail "no report of the failed configuration: $(cat "$work/config.err")"
[[ ! -e "$marker" ]] || fail "setup ran after the configuration failed"

echo "end-to-end run passed"
