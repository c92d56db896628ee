// The start-up recovery sweep: the background task that the windowed program starts once, right
// after setup, without waiting for it. It runs the resume check of every engagement that has a
// manifest, strictly one after another (a check that starts a cull does not wait for it; the
// resumed culls run concurrently with the rest of the sweep), and then clears the models folder
// of abandoned partial downloads, creating the folder when missing. Nothing is reported back:
// every failure is logged and the sweep goes on.
//
// Log target "imaging::finalize" (and "imaging::model_install" for the models folder).
#pragma once

namespace lumivar::lib {

class CommandContext;

// Runs the sweep to its end on the calling blocking-pool thread. When the app data folder cannot
// be resolved no engagement is examined ("crash-recovery sweep skipped: app data dir
// unresolved"), but the models-folder step still runs (and logs its own skip). `context` must
// outlive the sweep and the culls it starts.
void run_startup_recovery_sweep(const CommandContext& context);

}  // namespace lumivar::lib
