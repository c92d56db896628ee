// The named commands of gallery publish: the photo sets, the publish state, the cloud ids and the
// upload batch.
#pragma once

namespace lumivar::lib {
class CommandRegistry;
}

namespace lumivar::imaging::publish {

// Adds every gallery publish command to `registry`.
void register_publish_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::imaging::publish
