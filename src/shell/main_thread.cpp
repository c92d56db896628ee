#include "main_thread.h"

#include <glib.h>
#include <unistd.h>

namespace lumivar::shell {

void run_on_main(std::function<void()> task) {
  if (getpid() == gettid()) {
    task();
    return;
  }
  // Always queued from other threads: g_main_context_invoke_full would acquire the default
  // context and run the task on the calling thread whenever the main loop does not own it yet
  // (during setup), and the main loop could then not start.
  auto* boxed = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace lumivar::shell
