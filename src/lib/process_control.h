// Process control for the front end: end the program, or end it and start it again. Both go
// through the program's normal exit, so the exit steps (such as removing the run marker) run.
#pragma once

namespace lumivar::lib {

// Thread-safe: the request is carried out on the main (UI) thread.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Ends the event loop; the program then exits with `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop and starts the program again with its original arguments.
  virtual void restart() = 0;
};

}  // namespace lumivar::lib
