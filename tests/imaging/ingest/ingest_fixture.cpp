/*
 * Writes real JPEG files for the ingest tests. It fills an interleaved RGB byte buffer with a
 * pattern that depends on the seed, wraps the buffer in a libvips image and saves it at quality
 * 90. It throws with the libvips error text if the save fails.
 */
#include "ingest_fixture.h"

#include <vips/vips.h>

#include <stdexcept>
#include <vector>

#include "imaging/image_library/image_library.h"

namespace lumivar::testing {

void write_test_jpeg(const std::filesystem::path& path, int width, int height, int seed) {
  imaging::image_library::start();
  // There are three bytes per pixel, and the size_t cast keeps width * height from overflowing
  // int.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      // The cast keeps the low byte, so x = 40 with seed 1 gives 311, which is stored as 55.
      p[0] = static_cast<unsigned char>(x * 7 + seed * 31);
      p[1] = static_cast<unsigned char>(y * 5 + seed * 17);
      p[2] = static_cast<unsigned char>((x + y + seed) * 3);
    }
  }
  // The parent folder is created first so the save can open the target path.
  std::filesystem::create_directories(path.parent_path());
  VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  if (image == nullptr || vips_jpegsave(image, path.c_str(), "Q", 90, nullptr) != 0) {
    if (image) g_object_unref(image);
    throw std::runtime_error("jpeg write failed: " + std::string(vips_error_buffer()));
  }
  g_object_unref(image);
}

}  // namespace lumivar::testing
