/*
 * Builds the internal-coded error that run_blocking returns when a body does not complete
 * normally.
 */
#include "commands/blocking/blocking.h"

namespace lumivar::commands::blocking {

lib::CommandError blocking_task_failed(const std::string& description) {
  return lib::command_error_with_message(lib::CommandErrorCode::Internal, "blocking task failed: " + description);
}

}  // namespace lumivar::commands::blocking
