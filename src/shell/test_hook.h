// Test-only driver of the windowed program, built only with LUMIVAR_SHELL_TEST_HOOKS. When the
// environment names a script in LUMIVAR_TEST_SCRIPT, the script runs in the page once the entry
// page has loaded, and gets a channel `lumivarTest` to write result files and PNG screenshots into
// LUMIVAR_TEST_OUTPUT, and to drop files on the window as a drag and drop would.
// LUMIVAR_TEST_FRAME_SCRIPT names a script injected into every sub-frame; LUMIVAR_TEST_FAIL_CONFIG
// makes building the configuration fail.
#pragma once

#include <webkit2/webkit2.h>

#include "main_window.h"

namespace lumivar::shell {

// Installs the driver on `view` when LUMIVAR_TEST_SCRIPT is set; does nothing otherwise.
// Main (UI) thread only.
// True when LUMIVAR_TEST_FAIL_CONFIG is set: building the configuration then fails, as a test of
// the program's exit on that failure.
bool config_failure_requested_for_testing();

// `on_drop` is the window's handler of dropped files.
void install_test_hook(WebKitWebView* view, DropHandler on_drop);

}  // namespace lumivar::shell
