/*
 * Moves one file to the trash through GIO's g_file_trash and turns its GError into the returned
 * text.
 */
#include "imaging/finalize/trash.h"

#include <gio/gio.h>

#include <memory>

namespace lumivar::imaging::finalize {

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  const std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), &g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  // When GIO gives no message, a fixed text is returned so that the error is never empty.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "the trash refused the file";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace lumivar::imaging::finalize
