// Test-only driver of the windowed program, built only with LUMIVAR_SHELL_TEST_HOOKS. When the
// environment names a script in LUMIVAR_TEST_SCRIPT, the script runs in the page once the entry
// page has loaded, and gets a channel `lumivarTest` to write result files and PNG screenshots into
// LUMIVAR_TEST_OUTPUT. LUMIVAR_TEST_FRAME_SCRIPT names a script injected into every sub-frame.
#pragma once

#include <webkit2/webkit2.h>

namespace lumivar::shell {

// Installs the driver on `view` when LUMIVAR_TEST_SCRIPT is set; does nothing otherwise.
// Main (UI) thread only.
void install_test_hook(WebKitWebView* view);

}  // namespace lumivar::shell
