/*
 * Builds small JPEG files for tests. vips encodes raw RGB pixels with metadata stripped.
 * exif_segment then builds by hand an APP1 segment holding a little-endian TIFF structure, and
 * that segment is spliced in right after the start-of-image marker. The public writers differ only
 * in their pixels and in which EXIF tags they add.
 */
#include "support/test_jpeg.h"

#include <vips/vips.h>

#include <stdexcept>
#include <vector>

#include "imaging/image_library/image_library.h"
#include "support/test_environment.h"

namespace lumivar::testing {
namespace {

// Little-endian, matching the "II" byte order of the TIFF header.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An APP1 segment holding a little-endian TIFF with IFD0 -> Exif IFD -> DateTimeOriginal and,
// when given, BodySerialNumber (both texts stored after the IFD).
std::string exif_segment(const std::string& date_time,
                         const std::optional<std::string>& serial = std::nullopt) {
  const uint16_t entries = serial ? 2 : 1;
  const uint32_t exif_ifd = 26;  // header (8) + IFD0 (2 + 12 + 4)
  // Texts longer than four bytes go after the Exif IFD, which takes its count (2), 12 bytes per
  // entry and the next-IFD offset (4). So they start at 44 with one entry and at 56 with two,
  // counted from the TIFF header.
  uint32_t text_at = exif_ifd + 2 + 12U * entries + 4;
  std::string tiff = "II";
  put16(tiff, 42);
  put32(tiff, 8);
  put16(tiff, 1);                 // IFD0: one entry
  put16(tiff, 0x8769);            // Exif IFD pointer
  put16(tiff, 4);                 // LONG
  put32(tiff, 1);
  put32(tiff, exif_ifd);
  put32(tiff, 0);                 // no next IFD
  put16(tiff, entries);           // Exif IFD, tags in ascending order
  std::string texts;
  const auto ascii_entry = [&](uint16_t tag, const std::string& text) {
    put16(tiff, tag);
    put16(tiff, 2);  // ASCII
    put32(tiff, static_cast<uint32_t>(text.size() + 1));
    if (text.size() + 1 <= 4) {  // a value of up to four bytes sits in the entry itself
      std::string inline_value = text;
      inline_value.resize(4, '\0');
      tiff += inline_value;
      return;
    }
    put32(tiff, text_at);
    texts += text;
    texts.push_back('\0');
    // Each further text follows the previous one. For example, a 19-character date takes 20 bytes,
    // so a serial after it starts at 76.
    text_at += static_cast<uint32_t>(text.size() + 1);
  };
  ascii_entry(0x9003, date_time);            // DateTimeOriginal
  if (serial) ascii_entry(0xA431, *serial);  // BodySerialNumber
  put32(tiff, 0);
  tiff += texts;
  // The six-byte Exif identifier comes before the TIFF data, so the offsets above stay relative to
  // the TIFF header.
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes plus the body. It is written big-endian, as JPEG
  // markers are, unlike the TIFF inside.
  const size_t length = body.size() + 2;
  return std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + body;
}

std::string encode_jpeg(int width, int height, const std::vector<unsigned char>& rgb, int quality) {
  imaging::image_library::start();
  VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t size = 0;
  // strip removes any metadata vips would write, so the inserted segment is the only EXIF in the
  // file.
  if (image == nullptr || vips_jpegsave_buffer(image, &buffer, &size, "Q", quality, "strip", TRUE, nullptr) != 0) {
    if (image) g_object_unref(image);
    throw std::runtime_error("jpeg write failed: " + std::string(vips_error_buffer()));
  }
  std::string jpeg(static_cast<char*>(buffer), size);
  g_free(buffer);
  g_object_unref(image);
  return jpeg;
}

}  // namespace

void write_jpeg_with_capture_time(const std::filesystem::path& path, int seed,
                                  const std::optional<std::string>& date_time) {
  constexpr int WIDTH = 64;
  constexpr int HEIGHT = 48;
  std::vector<unsigned char> pixels(static_cast<size_t>(WIDTH) * HEIGHT * 3);
  // Bytes wrap modulo 256: seed 1 gives 71, 84, 97, ..., and seeds 256 apart give the same pixels.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 13 + seed * 71);
  std::string jpeg = encode_jpeg(WIDTH, HEIGHT, pixels, 90);
  if (date_time) jpeg.insert(2, exif_segment(*date_time));  // right after the start-of-image marker
  write_file(path, jpeg);
}

void write_rgb_jpeg(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& rgb,
                    int quality) {
  write_file(path, encode_jpeg(width, height, rgb, quality));
}

void write_camera_jpeg(const std::filesystem::path& path, int width, int height,
                       const std::vector<uint8_t>& rgb, const std::string& date_time,
                       const std::string& camera_serial) {
  std::string jpeg = encode_jpeg(width, height, rgb, 95);
  jpeg.insert(2, exif_segment(date_time, camera_serial));
  write_file(path, jpeg);
}

void write_stand_in_shot(const std::filesystem::path& path, const StandInShot& shot) {
  constexpr int WIDTH = 320;
  constexpr int HEIGHT = 240;
  constexpr int FACE_SIDE = 4;
  std::vector<uint8_t> rgb(static_cast<size_t>(WIDTH) * HEIGHT * 3);
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      const int step = shot.rising ? x : WIDTH - 1 - x;
      // A negative face_x draws no face block.
      const bool face = shot.face_x >= 0 && x >= shot.face_x && x < shot.face_x + FACE_SIDE && y >= shot.face_y &&
                        y < shot.face_y + FACE_SIDE;
      uint8_t* pixel = &rgb[(static_cast<size_t>(y) * WIDTH + x) * 3];
      pixel[0] = face ? 255 : 0;
      // Green runs from 0 at the dark end to 200 at the other. For example, x = 160 rising gives
      // 160 * 200 / 319 = 100.
      pixel[1] = face ? 255 : static_cast<uint8_t>(step * 200 / (WIDTH - 1));
      pixel[2] = face ? 255 : shot.blue;
    }
  }
  write_rgb_jpeg(path, WIDTH, HEIGHT, rgb, 95);
}

}  // namespace lumivar::testing
