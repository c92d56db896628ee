/*
 * Turns a calibration photo on disk into its camera serial and capture time, and into a small JPEG
 * copy of it. prepare_calibration_jpeg reads the whole file, decodes it from a memory source and
 * forces a full decode. When the long side exceeds CALIBRATION_MAX_EDGE it shrinks the image with
 * resize_rgba, then flattens it to 3-band 8-bit sRGB and encodes it with metadata stripped.
 * carry_over_first_app1 then splices the source's first APP1 segment back in. Each libvips image
 * is held by an ImagePtr, so every early return releases it.
 */
#include "imaging/bucketing/calibration_prep.h"

#include <cmath>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <vips/vips.h>

#include "imaging/image_library/image_library.h"
#include "imaging/media/exif_metadata.h"

namespace lumivar::imaging::bucketing {
namespace {

// Deleter for ImagePtr: each ImagePtr owns exactly one reference, which is dropped when it is
// reset or goes out of scope.
struct GObjectUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;

// The decoder's or resizer's last message, which the library keeps in a process-wide buffer.
std::string take_vips_error() {
  // The buffer is cleared right after it is read, so a later failure does not repeat this message;
  // an empty or whitespace-only text becomes the fixed fallback.
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "unknown image library error";
  return text;
}

std::expected<std::string, ImagingError> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open is reported with the errno the open left behind.
  if (!in) {
    return std::unexpected(ImagingError::file_io(std::error_code(errno, std::generic_category())));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error can leave errno at 0, so EIO stands in for it then.
  if (in.bad()) {
    return std::unexpected(
        ImagingError::file_io(std::error_code(errno ? errno : EIO, std::generic_category())));
  }
  return bytes;
}

// 8-bit sRGB with `bands` bands (3: alpha dropped, 4: alpha added when missing).
std::expected<ImagePtr, std::string> to_srgb8(VipsImage* in, int bands) {
  VipsImage* srgb = nullptr;
  // Conversion happens in a fixed order: colourspace first, then an 8-bit cast only when needed
  // (for example 16-bit input), then the band count. Each reset releases the previous step's
  // image.
  if (vips_colourspace(in, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return std::unexpected(take_vips_error());
  ImagePtr current(srgb);
  if (current->BandFmt != VIPS_FORMAT_UCHAR) {
    VipsImage* cast = nullptr;
    if (vips_cast(current.get(), &cast, VIPS_FORMAT_UCHAR, nullptr) != 0)
      return std::unexpected(take_vips_error());
    current.reset(cast);
  }
  // Too many bands keeps the first `bands`, which drops alpha when asking for 3. Too few appends
  // one constant 255 band, an opaque alpha.
  if (current->Bands > bands) {
    VipsImage* extracted = nullptr;
    if (vips_extract_band(current.get(), &extracted, 0, "n", bands, nullptr) != 0) {
      return std::unexpected(take_vips_error());
    }
    current.reset(extracted);
  } else if (current->Bands < bands) {
    VipsImage* joined = nullptr;
    if (vips_bandjoin_const1(current.get(), &joined, 255.0, nullptr) != 0)
      return std::unexpected(take_vips_error());
    current.reset(joined);
  }
  return current;
}

// Lanczos3 resize of 8-bit RGBA with colour premultiplied by alpha during filtering. Every input
// pixel is filtered (no box pre-shrink), so the result is a true convolution.
std::expected<ImagePtr, ImagingError> resize_rgba(VipsImage* source, PixelSize target) {
  auto rgba = to_srgb8(source, 4);
  if (!rgba) {
    return std::unexpected(ImagingError::make(
        ImagingErrorKind::FileIo, fmt::format("calibration prep src image: {}", rgba.error())));
  }
  const auto resize_failed = [] {
    return ImagingError::make(ImagingErrorKind::FileIo,
                              fmt::format("calibration prep resize: {}", take_vips_error()));
  };
  // Colour is premultiplied by alpha so that transparent pixels' colour does not bleed into their
  // neighbours during Lanczos filtering.
  VipsImage* premultiplied = nullptr;
  if (vips_premultiply(rgba->get(), &premultiplied, nullptr) != 0)
    return std::unexpected(resize_failed());
  ImagePtr pre(premultiplied);
  // The two scales are separate because the target's sides were rounded on their own; 6000x4000 to
  // 2000x1333 gives hscale 0.3333 and vscale 0.33325.
  const double hscale = static_cast<double>(target.width) / (*rgba)->Xsize;
  const double vscale = static_cast<double>(target.height) / (*rgba)->Ysize;
  VipsImage* resized = nullptr;
  if (vips_resize(pre.get(), &resized, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                  "gap", 0.0, nullptr) != 0) {
    return std::unexpected(resize_failed());
  }
  ImagePtr scaled(resized);
  VipsImage* unpremultiplied = nullptr;
  if (vips_unpremultiply(scaled.get(), &unpremultiplied, nullptr) != 0)
    return std::unexpected(resize_failed());
  ImagePtr un(unpremultiplied);
  VipsImage* cast = nullptr;
  if (vips_cast(un.get(), &cast, VIPS_FORMAT_UCHAR, nullptr) != 0)
    return std::unexpected(resize_failed());
  ImagePtr out(cast);
  // Render now, so a failure is reported as the resize's and the size can be checked.
  VipsImage* memory = vips_image_copy_memory(out.get());
  if (memory == nullptr) return std::unexpected(resize_failed());
  ImagePtr rendered(memory);
  // The sizes are computed in 64 bits so large images do not overflow int; a 2000x1333 target
  // needs 2000*1333*4 = 10,664,000 bytes.
  const auto have = static_cast<uint64_t>(rendered->Xsize) * rendered->Ysize * rendered->Bands;
  const auto need = static_cast<uint64_t>(target.width) * target.height * 4;
  if (rendered->Bands != 4 || rendered->Xsize < static_cast<int>(target.width) ||
      rendered->Ysize < static_cast<int>(target.height) || have < need) {
    return std::unexpected(
        ImagingError::make(ImagingErrorKind::FileIo, "calibration prep buffer mismatch"));
  }
  // Rounding inside the resizer can leave a pixel extra. A larger result is cropped to the target
  // from the top-left corner, while a smaller one was already rejected above.
  if (rendered->Xsize != static_cast<int>(target.width) ||
      rendered->Ysize != static_cast<int>(target.height)) {
    VipsImage* cropped = nullptr;
    if (vips_crop(rendered.get(), &cropped, 0, 0, target.width, target.height, nullptr) != 0) {
      return std::unexpected(resize_failed());
    }
    rendered.reset(cropped);
  }
  return rendered;
}

uint32_t round_half_away(double v) {
  // std::round rounds halves away from zero. Zero or negative results give 0 and anything at or
  // above the 32-bit maximum saturates.
  const double r = std::round(v);
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(r);
}

}  // namespace

bool is_calibration_raw_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // A leading dot alone, as in ".cr2", counts as no extension.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  // Only ASCII letters are lowered, so "IMG.CR2" gives "cr2" and is RAW; only the last extension
  // counts, so "a.nef.jpg" is not.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view raw : CALIBRATION_RAW_EXTENSIONS) {
    if (ext == raw) return true;
  }
  return false;
}

std::expected<CalibrationPhotoMetadata, ImagingError> read_calibration_metadata(
    const std::filesystem::path& path) {
  // The reader is chosen by file name alone; the serial is checked before the capture time, so a
  // file lacking both reports the missing serial.
  auto exif = is_calibration_raw_path(path) ? media::extract_raw_metadata(path)
                                            : media::extract_jpeg_metadata(path);
  if (!exif) return std::unexpected(std::move(exif.error()));
  if (!exif->camera_serial) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::RawMetadata,
                                              "no camera serial or make/model in EXIF"));
  }
  if (!exif->capture_time) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::RawMetadata,
                                              "no capture time (DateTimeOriginal) in EXIF"));
  }
  return CalibrationPhotoMetadata{std::move(*exif->camera_serial), std::move(*exif->capture_time)};
}

PixelSize calibration_target_size(uint32_t width, uint32_t height) {
  const uint32_t long_side = std::max(width, height);
  // A long side of exactly 2000 keeps the original size.
  if (long_side <= CALIBRATION_MAX_EDGE) return {width, height};
  const double scale = static_cast<double>(CALIBRATION_MAX_EDGE) / long_side;
  // Example: 6000x4000 gives scale 0.3333, so 6000*scale is 2000 and 4000*scale is 1333.33, which
  // rounds to 1333.
  return {round_half_away(width * scale), round_half_away(scale * height)};
}

std::string carry_over_first_app1(std::string_view source, std::string_view encoded) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(source[i]); };
  // Anything not starting with the start-of-image marker, such as a RAW or PNG source, and any
  // encoded output shorter than that marker leave `encoded` unchanged.
  if (source.size() < 6 || at(0) != 0xFF || at(1) != 0xD8 || encoded.size() < 2)
    return std::string(encoded);
  size_t pos = 2;
  const auto room_from = [&](size_t offset) {
    return offset <= source.size() && source.size() - offset >= 4;
  };
  // The loop walks the marker segments that follow start-of-image. Repeated 0xFF fill bytes are
  // skipped, and standalone markers (0x01, D0 to D9) have no length field.
  while (pos < source.size() && at(pos) == 0xFF) {
    const size_t segment_start = pos;
    size_t i = pos + 1;
    while (i < source.size() && at(i) == 0xFF) ++i;
    if (i >= source.size()) break;
    const unsigned char marker = at(i);
    const size_t after_marker = i + 1;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      if (!room_from(after_marker)) break;
      pos = after_marker;
      continue;
    }
    // Start-of-scan ends the search, because entropy-coded data follows and APP1 segments after it
    // are not looked for.
    if (marker == 0xDA) break;
    if (after_marker + 2 > source.size()) break;
    // The big-endian length counts its own two bytes but not the marker. For FF E1 00 10 at offset
    // 2, segment_end is 4 + 16 = 20, so bytes 2 to 19 are copied.
    const size_t length = (static_cast<size_t>(at(after_marker)) << 8) | at(after_marker + 1);
    const size_t segment_end = after_marker + length;
    if (marker == 0xE1) {
      // A truncated APP1 stops the search and returns `encoded` unchanged rather than copying a
      // partial segment.
      if (segment_end > source.size()) break;
      std::string out;
      out.reserve(encoded.size() + (segment_end - segment_start));
      // The segment is inserted right after the encoder's 2-byte start-of-image, ahead of
      // everything the encoder wrote.
      out.append(encoded.substr(0, 2));
      out.append(source.substr(segment_start, segment_end - segment_start));
      out.append(encoded.substr(2));
      return out;
    }
    // Walking on requires at least 4 bytes after the segment, enough for a marker and a length.
    if (!room_from(segment_end)) break;
    pos = segment_end;
  }
  return std::string(encoded);
}

std::string encode_base64(std::string_view bytes) {
  // The output is sized as 4 characters per started 3-byte group, so 5 bytes give 8 characters
  // with one "=".
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // The string is trimmed to the length EVP_EncodeBlock reports writing.
  out.resize(static_cast<size_t>(written));
  return out;
}

std::expected<std::string, ImagingError> prepare_calibration_jpeg(
    const std::filesystem::path& path) {
  // The image library is started before the first libvips call in this path.
  image_library::start();
  auto source = read_whole_file(path);
  if (!source) return std::unexpected(std::move(source.error()));

  // A memory source rather than a buffer load: the library's operation cache matches buffer loads
  // by address, and a later file read into the same address must never hit a stale entry. The
  // decoder reads from `source` lazily; the image is copied into memory before `source` goes.
  std::unique_ptr<VipsSource, void (*)(VipsSource*)> memory_source(
      vips_source_new_from_memory(source->data(), source->size()),
      [](VipsSource* s) { g_object_unref(s); });
  if (!memory_source)
    return std::unexpected(ImagingError::make(ImagingErrorKind::ImageIo, take_vips_error()));
  VipsImage* loaded = vips_image_new_from_source(memory_source.get(), "", nullptr);
  if (loaded == nullptr)
    return std::unexpected(ImagingError::make(ImagingErrorKind::ImageIo, take_vips_error()));
  ImagePtr decoded(loaded);
  // Decode fully now, so a damaged file is reported as a decode failure.
  VipsImage* in_memory = vips_image_copy_memory(decoded.get());
  if (in_memory == nullptr)
    return std::unexpected(ImagingError::make(ImagingErrorKind::ImageIo, take_vips_error()));
  ImagePtr image(in_memory);

  // The target is also used below to size the reserve for the encoded bytes.
  const PixelSize target = calibration_target_size(static_cast<uint32_t>(image->Xsize),
                                                   static_cast<uint32_t>(image->Ysize));
  // This test matches calibration_target_size's unchanged case, so images within the limit keep
  // their decoded pixels and are never resampled.
  if (std::max(image->Xsize, image->Ysize) > static_cast<int>(CALIBRATION_MAX_EDGE)) {
    auto resized = resize_rgba(image.get(), target);
    if (!resized) return std::unexpected(std::move(resized.error()));
    image = std::move(*resized);
  }

  // JPEG has no alpha channel, so the image is reduced to 3 bands here.
  auto rgb = to_srgb8(image.get(), 3);
  if (!rgb) return std::unexpected(ImagingError::make(ImagingErrorKind::ImageIo, rgb.error()));
  void* buffer = nullptr;
  size_t length = 0;
  // "strip" keeps the encoder from writing metadata of its own, so the only metadata in the copy
  // is the APP1 segment spliced in afterwards.
  if (vips_jpegsave_buffer(rgb->get(), &buffer, &length, "Q", CALIBRATION_JPEG_QUALITY, "strip",
                           TRUE, nullptr) != 0) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::ImageIo, take_vips_error()));
  }
  std::string encoded;
  encoded.reserve(static_cast<size_t>(target.width) * target.height / 4);
  encoded.assign(static_cast<const char*>(buffer), length);
  // The library allocated the buffer; it is freed only after its bytes have been copied into
  // `encoded`.
  g_free(buffer);
  // The original file bytes are passed in, so a RAW source yields a JPEG without the carried
  // segment.
  return carry_over_first_app1(*source, encoded);
}

}  // namespace lumivar::imaging::bucketing
