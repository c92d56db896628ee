// The inbox watcher: notices edited images and the plugin's status file as the editor writes them
// into the inbox folder (one folder per engagement below the inbox root), waits until each file
// has settled, and hands it on: images to the inbox reattach, one job per file on the
// data-parallel pool; the status file to apply_status_file on the watcher's own thread. A rescan at
// start, every few seconds while the inbox is quiet and after a lost notification queue also finds
// edited files whose notifications were missed; the one at start also hands over the edited file
// of a photo whose new edit a killed program copied but did not finish applying. A file already in
// flight is not handed over again while its job runs; when a notice for it came meanwhile and the
// file changed after the job read it, it is handed over again once the job ends.
//
// Threads of one watcher: "bridge-inbox" (the loop, rescans and status files), "bridge-inotify"
// (reads the notifications), "bridge-settle" (the stability waits of the images). At most one
// watcher runs in the process; it lives in AppState's inbox-watcher slot. Log target
// "imaging::edit_bridge".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_error.h"

namespace lumivar::lib {
class CommandContext;
class EventEmitter;
}  // namespace lumivar::lib

namespace lumivar::imaging::edit_bridge {

// What a watcher's threads and jobs share; fixed at start. Value type; copyable.
// Immutable; safe to share.
struct InboxWatcherContext {
  std::shared_ptr<lib::EventEmitter>
      events;                        // shared with the program; sends the inbox and status events
  std::filesystem::path inbox_root;  // canonical; the folder being watched
  std::filesystem::path app_data_dir;
  std::filesystem::path thumbnails_dir;
  std::filesystem::path previews_dir;
};

// The engagement a path in the inbox belongs to. Value type.
struct InboxEngagement {
  std::string engagement_id;
  std::filesystem::path edited_dir;  // <app data>/edited/<engagement id>; exists
};

// The first component of `path` below the inbox root, when it is a valid engagement id; its
// edited folder is created (for every resolved path, even one that is then ignored). None, without
// a log line, for a path outside the root, a component that is not a valid id, or an edited folder
// that cannot be created.
std::optional<InboxEngagement> resolve_inbox_engagement(const InboxWatcherContext& context,
                                                        const std::filesystem::path& path);

// The body of `edit_bridge_start_inbox_watcher`: checks `inbox_root_text` against the configured
// roots of kind editorInbox, creates the thumbnails and previews folders, starts a watcher on the
// canonical root and puts it into the slot, stopping the one it replaces. Logs "global inbox
// watcher started at {}". Every failure leaves the slot as it was.
// Errors: path_not_allowed (or file_system when the app data folder is unknown) from the root
// check; file_system "Failed to resolve path: app data dir", "File I/O error: {}" (folders),
// "Failed to resolve path: {}" (the watcher, its watch or a thread could not be set up).
std::expected<void, lib::CommandError> start_inbox_watcher(const lib::CommandContext& context,
                                                           std::string_view inbox_root_text);

}  // namespace lumivar::imaging::edit_bridge
