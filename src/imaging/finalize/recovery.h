// Crash recovery of culls. A cull runs as a background task; if the program ends while it runs,
// the engagement is left in finalizing with no stored outcome and nothing culling it: an
// interrupted cull. The resume check finds such an engagement and starts its cull again, at most
// MAX_RECOVERY_ATTEMPTS times after a finalize or a retry (the counter is stored in the
// engagement's state row), so that a cull that brings the program down every time ends as failed
// instead of being resumed for ever.
//
// Several checks of one engagement may run at once; the engagement's job slot decides which one
// acts: only the check that takes it counts an attempt and starts a cull, or marks the engagement
// failed. The others return silently.
//
// Log target "imaging::finalize". Every function here is blocking and runs its manifest work on
// the blocking pool; `context` must outlive every task started from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_state.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::imaging::finalize {

inline constexpr int64_t MAX_RECOVERY_ATTEMPTS = 3;

// Clears the engagement's cancel flag (a stop asked for before this point is forgotten), starts
// a new run with its own stop token (lib::CullRuns) and starts run_cull_task detached on the
// context's pool with `guard`, which the task releases when it ends. Returns at once; never
// fails. When the pool refuses the task (the program is ending) the guard is released unused
// and the engagement stays as it was.
void spawn_cull_task(const lib::CommandContext& context, std::string engagement_id, lib::JobGuard guard,
                     std::optional<std::string> profile_name);

// The resume check of one engagement. Acts only on an interrupted cull (state finalizing, no
// stored outcome) whose job slot it obtains; it then reads the row again, under the engagement's
// cull-results lock, and decides on that second read: still interrupted with recovery_attempts
// below the limit, it counts one more attempt and spawns the cull without a profile name (the
// default resolution); at the limit it stores and announces the outcome failed "auto-recovery
// exhausted after {n} attempts". An engagement without a manifest or state row, or not
// interrupted, is left alone without a log line. Never fails; failures are logged. Does not wait
// for a cull it starts.
void recover_engagement(const lib::CommandContext& context, std::string_view engagement_id);

}  // namespace lumivar::imaging::finalize
