// Captures the log records written while it is alive, for tests of code whose log line is part of
// its contract (for example the "TIMING,..." lines read by the console tools).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/logging.h"

namespace lumivar::testing {

// One captured record. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string line;  // the full formatted line
};

// Installs a log output on construction and removes it on destruction. Thread-safe.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<CapturedRecord> records() const;
  // The records of one target, message part only (after "[target][LEVEL] ").
  std::vector<std::string> messages(std::string_view target) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace lumivar::testing
