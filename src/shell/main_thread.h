// Hand-over of work to the main thread, which alone may touch GTK and WebKit objects.
#pragma once

#include <functional>

namespace lumivar::shell {

// Runs `task` on the main thread's event loop: at once when called there, otherwise soon after.
// Callable from any thread.
void run_on_main(std::function<void()> task);

}  // namespace lumivar::shell
