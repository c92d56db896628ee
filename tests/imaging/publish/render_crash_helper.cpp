// Renders the gallery source of one RAW file and stops for good just before the rendering is
// moved into place, after printing the temporary file's path on stdout; the test kills it there.
//
//   gallery_render_crash_helper RAW-FILE SOURCE-FOLDER
#include <unistd.h>

#include <cstdio>
#include <string>

#include "imaging/publish/gallery_source.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  lumivar::imaging::publish::set_gallery_render_hook_for_testing([](const std::filesystem::path& temp) {
    std::printf("%s\n", temp.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  });
  lumivar::cache::manifest::PhotoRow photo;
  photo.id = "0123abcd00000000000000000000000000000000000000000000000000000000";
  photo.staging_path = argv[1];
  auto source = lumivar::imaging::publish::resolve_gallery_source(photo, argv[2]);
  // Reaching this point means the hook never ran.
  std::printf("\n");
  return source ? 0 : 1;
}
