// The table of every named command of the program, built once at start-up.
#pragma once

#include "lib/dispatch.h"

namespace lumivar::lib {

// A registry holding every command whose body exists in this build.
CommandRegistry build_command_table();

}  // namespace lumivar::lib
