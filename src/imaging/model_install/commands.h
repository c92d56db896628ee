// The model commands: start_model_install, is_model_installed, check_model_install_disk_space.
#pragma once

#include <cstdint>

namespace lumivar::lib {
class CommandRegistry;
}

namespace lumivar::imaging::model_install {

// What a full install of the four models needs: their pinned sizes plus 1 GiB of headroom.
inline constexpr uint64_t MODEL_INSTALL_HEADROOM_BYTES = 1'073'741'824;

void register_model_install_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::imaging::model_install
