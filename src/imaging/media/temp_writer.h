// Temporary files that carry their writer in their name as "{process id}-{counter}": reading the
// writer back, and telling whether it still runs, so that the files of dead writers can go.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumivar::imaging::media {

// The writer's process id of "{pid}-{counter}", both decimal in full; nothing otherwise.
std::optional<uint64_t> writer_of_ids(std::string_view ids);

// True while a process with this id exists (a zombie not yet reaped counts as existing).
bool process_exists(uint64_t pid);

}  // namespace lumivar::imaging::media
