#include "lib/app_commands.h"

#include "lib/dispatch.h"
#include "run_marker/run_marker.h"

namespace lumivar::lib {

void register_app_commands(CommandRegistry& registry) {
  // Sets the engagement's stop request; whichever ingest, cull or publish of that engagement runs
  // stops at its next check. Creates the flag when the engagement never had a run.
  registry.add("cancel_upload", CommandMode::Synchronous,
               [](CommandContext& ctx, const CommandArgs& args) -> CommandOutcome {
                 auto engagement_id = args.string("engagementId");
                 if (!engagement_id) return std::unexpected(engagement_id.error());
                 ctx.app_state().cancel_flag(*engagement_id)->store(true);
                 return nullptr;
               });
  // The one-shot report of an unclean previous exit: the report once, null afterwards. Rejected
  // when setup could not register the run marker (no app data folder).
  registry.add("take_unclean_exit_report", CommandMode::Task,
               [](CommandContext& ctx, const CommandArgs& args) -> CommandOutcome {
                 auto state = ctx.require_managed<run_marker::RunMarkerState>(args.command());
                 if (!state) return std::unexpected(state.error());
                 return json::OrderedJson::parse(run_marker::take_unclean_exit_report(**state));
               });
}

}  // namespace lumivar::lib
