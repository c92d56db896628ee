#include "imaging/image_library/image_library.h"

#include <mutex>

#include <vips/vips.h>
// Not part of vips.h, and needs it first.
#include <vips/vector.h>

#include "lib/logging.h"

namespace lumivar::imaging::image_library {

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("lumivar_photographer") != 0) vips_error_clear();
    // Pipelines are built and freed on many threads at once. liborc (0.4.33 here) hands a freed
    // program's code back to its shared code memory without a lock, and libvips locks only its
    // compiling, so pipelines freed at once could corrupt that memory and crash. Without vector
    // code libvips runs its C loops and compiles nothing; this is set before any pipeline exists.
    vips_vector_set_enabled(FALSE);
    // The library's own warnings (a damaged tile, a truncated file) reach our log, not stderr; the
    // failure itself is reported by the operation that met it.
    g_log_set_handler(
        "VIPS",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
          log::debug("imaging::media", message != nullptr ? message : "");
        },
        nullptr);
    // Our worker pools supply the parallelism; libvips' own pools would only oversubscribe them.
    vips_concurrency_set(1);
    // Every file is decoded once: caching operations would only hold memory and file handles.
    vips_cache_set_max(0);
  });
}

}  // namespace lumivar::imaging::image_library
