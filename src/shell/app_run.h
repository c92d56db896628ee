// The life cycle of the windowed program: start-up, the hand-off of a second launch to the
// running instance, the setup step, the event loop and the exit step.
#pragma once

namespace lumivar::shell {

// Runs the program and returns its exit code: 0 after a normal end of the event loop (or the code
// the front end asked for), 1 when the application cannot be built, 101 when building its
// configuration fails. A second launch hands its arguments to the running instance and returns
// that instance's answer (0) without any setup.
int run(int argc, char** argv);

}  // namespace lumivar::shell
