/*
 * Decodes image files and JPEG bytes with libvips into DecodedImage values held in memory as 8-bit
 * sRGB, and resizes, reorients, drops alpha from and JPEG-encodes them. Each VipsImage made along
 * the way is held in a VipsRef, so every early error return unrefs the intermediate images. wrap
 * then moves the last reference into a DecodedImage's shared Impl. Failures take their text from
 * the libvips error buffer through take_vips_error. decode_image_file checks the content against
 * the extension and the decoded size against a limit before any pixels are computed.
 */
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <vips/vips.h>

#include "imaging/image_library/image_library.h"
#include "imaging/media/decoded_image.h"
#include "imaging/media/image_ops_internal.h"
#include "imaging/media/scanner.h"

namespace lumivar::imaging::media {

// Shared, immutable holder of one VipsImage reference. Copying is deleted so only this object
// unrefs it, in its destructor.
struct DecodedImage::Impl {
  explicit Impl(VipsImage* owned) : image(owned) {}
  ~Impl() { g_object_unref(image); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  VipsImage* image;  // owned reference; never modified after construction
};

namespace {

// Owned reference to a VipsImage produced by an operation.
struct VipsRef {
  VipsImage* image = nullptr;
  VipsRef() = default;
  explicit VipsRef(VipsImage* owned) : image(owned) {}
  ~VipsRef() {
    if (image != nullptr) g_object_unref(image);
  }
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  VipsRef(VipsRef&& other) noexcept : image(std::exchange(other.image, nullptr)) {}
  // Swapping hands the old image to the moved-from object. In `current = VipsRef(out)` that
  // temporary dies at the end of the statement and unrefs the previous step's image.
  VipsRef& operator=(VipsRef&& other) noexcept {
    std::swap(image, other.image);
    return *this;
  }
  // Gives up ownership without unreffing; wrap uses it to pass the reference to an Impl.
  VipsImage* release() { return std::exchange(image, nullptr); }
};

// The libvips error buffer is copied and cleared, and trailing newlines and spaces are stripped.
// An empty buffer yields `fallback`, so the message is never empty.
std::string take_vips_error(std::string_view fallback) {
  char* text = vips_error_buffer_copy();
  std::string out = text != nullptr ? text : "";
  g_free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = std::string(fallback);
  return out;
}

// Takes the reference by value and releases it into the Impl, so the VipsRef destructor has
// nothing left to unref.
DecodedImage wrap(VipsRef ref) {
  return DecodedImage(std::make_shared<const DecodedImage::Impl>(ref.release()));
}

// Borrowed pointer with no reference added; it is valid only while `image` lives.
VipsImage* of(const DecodedImage& image) { return image.impl().image; }

// Counts at least three bands, because the sRGB conversion gives a one-band image three. For
// example, a 1000x800 one-band uchar image counts 1000*800*3*1 = 2,400,000 bytes.
uint64_t decoded_bytes(VipsImage* image) {
  const uint64_t bands = std::max<uint64_t>(vips_image_get_bands(image), 3);
  return uint64_t(vips_image_get_width(image)) * uint64_t(vips_image_get_height(image)) * bands *
         vips_format_sizeof(vips_image_get_format(image));
}

// Reads only header fields, so it can reject an image before any of its pixels are decoded.
std::expected<void, std::string> check_limit(VipsImage* header, uint64_t limit_bytes) {
  const uint64_t bytes = decoded_bytes(header);
  if (bytes > limit_bytes) {
    return std::unexpected(fmt::format(
        "decoding a {}x{} image needs {} bytes, above the {} byte limit",
        vips_image_get_width(header), vips_image_get_height(header), bytes, limit_bytes));
  }
  return {};
}

// 8-bit sRGB, three or four bands, held in memory.
std::expected<VipsRef, std::string> to_srgb8_in_memory(VipsImage* in) {
  VipsRef current(in);
  // `current` adopted `in` without a reference of its own; this extra one keeps the caller's
  // reference alive when `current` unrefs.
  g_object_ref(in);
  const VipsInterpretation interpretation = vips_image_guess_interpretation(current.image);
  // A 16-bit sRGB image also takes this path, since only 8-bit sRGB skips it. The guessed
  // interpretation is passed as the source space.
  if (interpretation != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(current.image) != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    if (vips_colourspace(current.image, &out, VIPS_INTERPRETATION_sRGB, "source_space",
                         interpretation, nullptr) != 0) {
      return std::unexpected(take_vips_error("colour conversion failed"));
    }
    current = VipsRef(out);
  }
  // The colour conversion may keep a wider format, so a separate cast to 8 bits follows.
  if (vips_image_get_format(current.image) != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    if (vips_cast_uchar(current.image, &out, nullptr) != 0)
      return std::unexpected(take_vips_error("cast failed"));
    current = VipsRef(out);
  }
  const int bands = vips_image_get_bands(current.image);
  if (bands != 3 && bands != 4) {
    VipsImage* out = nullptr;
    // Fewer than three bands is rejected before extract_band is called. More than four keeps bands
    // 0 to 3; a five-band image, for example, loses its last band.
    if (bands < 3 || vips_extract_band(current.image, &out, 0, "n", 4, nullptr) != 0) {
      return std::unexpected(fmt::format("unsupported image with {} bands", bands));
    }
    current = VipsRef(out);
  }
  // Evaluates the whole lazy pipeline once, so the result no longer reads from the source file or
  // buffer.
  VipsImage* memory = vips_image_copy_memory(current.image);
  if (memory == nullptr) return std::unexpected(take_vips_error("decode failed"));
  return VipsRef(memory);
}

// Largest JPEG shrink-on-load factor (1, 2, 4 or 8) that keeps the image at least need_w x need_h.
// Only a factor dividing both sides is taken: the loader drops a partial block, which would
// change the aspect ratio and so the preview and thumbnail sizes computed from the shrunk image.
int jpeg_shrink_for(uint64_t width, uint64_t height, uint64_t need_w, uint64_t need_h) {
  // For example, 6000x4000 needing 1600x1067: 8 gives 750 wide and 4 gives 1500, both too narrow,
  // while 2 gives 3000x2000, so 2 is returned. A need of 0 is treated as 1.
  for (uint64_t s : {8, 4, 2}) {
    if (width % s == 0 && height % s == 0 && width / s >= std::max<uint64_t>(need_w, 1) &&
        height / s >= std::max<uint64_t>(need_h, 1))
      return static_cast<int>(s);
  }
  return 1;
}

std::expected<VipsRef, std::string> extract_rgb(VipsImage* in) {
  VipsImage* out = nullptr;
  // A three-band image is shared with an added reference rather than copied. Any other count takes
  // bands 0 to 2, so an RGBA image loses alpha.
  if (vips_image_get_bands(in) == 3) {
    g_object_ref(in);
    return VipsRef(in);
  }
  if (vips_extract_band(in, &out, 0, "n", 3, nullptr) != 0)
    return std::unexpected(take_vips_error("band extraction failed"));
  return VipsRef(out);
}

// The loader class that must read a file of this extension.
const char* loader_for_extension(const std::filesystem::path& path) {
  struct Entry {
    std::string_view ext;
    const char* loader;
  };
  // BMP is mapped to the Magick loader. Because that loader is not specific to BMP,
  // decode_image_file also checks the file's signature.
  static constexpr Entry kLoaders[] = {
      {"jpg", "VipsForeignLoadJpegFile"},  {"jpeg", "VipsForeignLoadJpegFile"},
      {"png", "VipsForeignLoadPngFile"},   {"webp", "VipsForeignLoadWebpFile"},
      {"tiff", "VipsForeignLoadTiffFile"}, {"tif", "VipsForeignLoadTiffFile"},
      {"gif", "VipsForeignLoadNsgifFile"}, {"bmp", "VipsForeignLoadMagickFile"},
  };
  for (const Entry& e : kLoaders) {
    // path_has_extension takes a list of extensions, so each entry is checked as a one-element
    // list. The first match wins, and an unlisted extension gives nullptr.
    const std::string_view one[] = {e.ext};
    if (path_has_extension(path, one)) return e.loader;
  }
  return nullptr;
}

// Only the first two bytes are read. A file that cannot be opened or is shorter than two bytes
// counts as not BMP.
bool starts_with_bmp_signature(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char sig[2] = {};
  const bool ok = std::fread(sig, 1, 2, f) == 2 && sig[0] == 'B' && sig[1] == 'M';
  std::fclose(f);
  return ok;
}

ImagingError image_io(std::string text) {
  return ImagingError::make(ImagingErrorKind::ImageIo, std::move(text));
}

// Scales the long side to 1600 and keeps each side at least 1. For example, 6000x4000 becomes
// 1600x1067 (4000*0.2667 rounds to 1067).
std::pair<uint64_t, uint64_t> preview_size(uint64_t w, uint64_t h) {
  const uint64_t m = std::max(w, h);
  if (m <= 1600) return {w, h};
  const double scale = 1600.0 / static_cast<double>(m);
  return {std::max<uint64_t>(1, std::llround(static_cast<double>(w) * scale)),
          std::max<uint64_t>(1, std::llround(static_cast<double>(h) * scale))};
}

}  // namespace

std::expected<DecodedImage, ImagingError> DecodedImage::from_pixels(
    uint32_t width, uint32_t height, uint32_t bands, std::span<const uint8_t> pixels) {
  // Starts the library before any libvips call.
  image_library::start();
  // The size product is done in 64 bits and cannot overflow, because each side is at most
  // INT32_MAX and there are at most 4 bands. For example, 2x2 RGB needs exactly 12 bytes.
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      (bands != 3 && bands != 4) || pixels.size() != uint64_t{width} * height * bands) {
    return std::unexpected(image_io(fmt::format("{} bytes do not hold a {}x{} image of {} bands",
                                                pixels.size(), width, height, bands)));
  }
  // The pixels are copied, so `pixels` need not outlive the call.
  VipsImage* image = vips_image_new_from_memory_copy(
      pixels.data(), pixels.size(), static_cast<int>(width), static_cast<int>(height),
      static_cast<int>(bands), VIPS_FORMAT_UCHAR);
  if (image == nullptr) return std::unexpected(image_io(take_vips_error("image creation failed")));
  // Memory images carry no interpretation of their own; marking them sRGB keeps later colour steps
  // from treating them as something else.
  image->Type = VIPS_INTERPRETATION_sRGB;
  return wrap(VipsRef(image));
}

uint32_t DecodedImage::width() const {
  return static_cast<uint32_t>(vips_image_get_width(impl_->image));
}
uint32_t DecodedImage::height() const {
  return static_cast<uint32_t>(vips_image_get_height(impl_->image));
}
uint32_t DecodedImage::bands() const {
  return static_cast<uint32_t>(vips_image_get_bands(impl_->image));
}

std::vector<uint8_t> DecodedImage::pixels() const {
  size_t size = 0;
  // Computes and packs the whole image into a fresh buffer.
  void* data = vips_image_write_to_memory(impl_->image, &size);
  if (data == nullptr) {
    // On failure the error buffer is cleared so it does not leak into a later message, and the
    // caller gets an empty vector.
    vips_error_clear();
    return {};
  }
  std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  g_free(data);
  return out;
}

std::expected<DecodedImage, ImagingError> decode_image_file(const std::filesystem::path& path) {
  image_library::start();
  const char* expected_loader = loader_for_extension(path);
  if (expected_loader == nullptr)
    return std::unexpected(image_io("The image format could not be determined"));
  // Sniffs the file's content. It must name the same loader as the extension, so a PNG named .jpg
  // is refused.
  const char* found = vips_foreign_find_load(path.c_str());
  if (found == nullptr)
    return std::unexpected(image_io(take_vips_error("The image format could not be determined")));
  const bool is_bmp = std::strcmp(expected_loader, "VipsForeignLoadMagickFile") == 0;
  if (std::strcmp(found, expected_loader) != 0 || (is_bmp && !starts_with_bmp_signature(path))) {
    return std::unexpected(
        image_io(fmt::format("the content of {} does not match its extension", path.string())));
  }

  const bool is_jpeg = std::strcmp(expected_loader, "VipsForeignLoadJpegFile") == 0;
  VipsImage* loaded = nullptr;
  int orientation = 1;
  if (is_jpeg) {
    VipsImage* header = nullptr;
    // This load reads only the header, so the limit and the shrink are settled before any
    // scanlines are decoded.
    if (vips_jpegload(path.c_str(), &header, nullptr) != 0)
      return std::unexpected(image_io(take_vips_error("decode failed")));
    VipsRef header_ref(header);
    // libjpeg may hold whole-image buffers at full size (progressive files) whatever the shrink.
    if (auto ok = check_limit(header, IMAGE_DECODE_LIMIT_BYTES); !ok)
      return std::unexpected(image_io(ok.error()));
    orientation = vips_image_get_orientation(header);
    uint64_t w = vips_image_get_width(header), h = vips_image_get_height(header);
    // Orientations 5 to 8 transpose the image, so the sizes needed are worked out on the upright
    // sides.
    if (orientation >= 5 && orientation <= 8) std::swap(w, h);
    // Keep enough pixels for the preview (long side 1600) and the thumbnail (256 high).
    const auto [pw, ph] = preview_size(w, h);
    // Width of a 256-high thumbnail. For example, 6000x4000 gives llround(384.0) = 384.
    const uint64_t tw = std::max<uint64_t>(
        1, std::llround(static_cast<double>(w) * 256.0 / static_cast<double>(h)));
    // Each need is capped at the image's own side, so a small image never asks to be larger than
    // it is.
    const uint64_t need_w = std::max(std::min(pw, w), std::min(tw, w));
    const uint64_t need_h = std::max(std::min(ph, h), std::min<uint64_t>(256, h));
    int shrink = jpeg_shrink_for(w, h, need_w, need_h);
    // Failing on errors rejects damaged data instead of returning a partial image. Sequential
    // access reads the file in one pass from top to bottom.
    if (vips_jpegload(path.c_str(), &loaded, "shrink", shrink, "fail_on", VIPS_FAIL_ON_ERROR,
                      "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0) {
      return std::unexpected(image_io(take_vips_error("decode failed")));
    }
  } else {
    // Opening reads only the header, so the limit check below still runs before to_srgb8_in_memory
    // computes the pixels.
    loaded = vips_image_new_from_file(path.c_str(), "fail_on", VIPS_FAIL_ON_ERROR, "access",
                                      VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (loaded == nullptr) return std::unexpected(image_io(take_vips_error("decode failed")));
    orientation = vips_image_get_orientation(loaded);
  }
  VipsRef loaded_ref(loaded);
  if (!is_jpeg) {
    if (auto ok = check_limit(loaded, IMAGE_DECODE_LIMIT_BYTES); !ok)
      return std::unexpected(image_io(ok.error()));
  }
  // to_srgb8_in_memory takes its own reference, so `loaded_ref` can still unref `loaded` on
  // return.
  auto memory = to_srgb8_in_memory(loaded);
  if (!memory) return std::unexpected(image_io(memory.error()));
  DecodedImage image = wrap(std::move(*memory));
  if (orientation == 1) return image;
  // The rotate and flip are lazy views of `image`, so their result is copied into memory and
  // stands on its own.
  auto upright = detail::apply_orientation(image, static_cast<uint8_t>(orientation));
  if (!upright) return std::unexpected(image_io(upright.error()));
  VipsImage* upright_memory = vips_image_copy_memory(of(*upright));
  if (upright_memory == nullptr) return std::unexpected(image_io(take_vips_error("decode failed")));
  return wrap(VipsRef(upright_memory));
}

namespace detail {

std::expected<DecodedImage, std::string> decode_jpeg_bytes(std::span<const uint8_t> bytes,
                                                           uint64_t limit_bytes,
                                                           uint32_t min_long_side) {
  image_library::start();
  VipsImage* header = nullptr;
  // Header-only load from the caller's bytes, used for the limit check and the shrink choice.
  if (vips_jpegload_buffer(const_cast<uint8_t*>(bytes.data()), bytes.size(), &header, nullptr) !=
      0) {
    return std::unexpected(take_vips_error("not a JPEG"));
  }
  VipsRef header_ref(header);
  if (auto ok = check_limit(header, limit_bytes); !ok) return std::unexpected(ok.error());
  int shrink = 1;
  if (min_long_side != 0) {
    const uint64_t w = vips_image_get_width(header), h = vips_image_get_height(header);
    // The shrink is limited on the long side only; the short side just needs 1. For example,
    // 4000x3000 with a minimum of 1000 gives a shrink of 4, to 1000x750.
    const uint64_t need = std::min<uint64_t>(min_long_side, std::max(w, h));
    shrink = w >= h ? jpeg_shrink_for(w, h, need, 1) : jpeg_shrink_for(w, h, 1, need);
  }
  VipsImage* loaded = nullptr;
  if (vips_jpegload_buffer(const_cast<uint8_t*>(bytes.data()), bytes.size(), &loaded, "shrink",
                           shrink, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL,
                           nullptr) != 0) {
    return std::unexpected(take_vips_error("JPEG decode failed"));
  }
  VipsRef loaded_ref(loaded);
  // The buffer belongs to the caller: the pixels must be in memory before returning.
  auto memory = to_srgb8_in_memory(loaded);
  if (!memory) return std::unexpected(memory.error());
  return wrap(std::move(*memory));
}

std::expected<DecodedImage, std::string> to_rgb(const DecodedImage& image) {
  auto rgb = extract_rgb(of(image));
  if (!rgb) return std::unexpected(rgb.error());
  return wrap(std::move(*rgb));
}

std::expected<DecodedImage, std::string> resize_lanczos3(const DecodedImage& image, uint32_t width,
                                                         uint32_t height, bool weight_by_alpha) {
  VipsImage* in = of(image);
  const int w = vips_image_get_width(in), h = vips_image_get_height(in);
  if (w <= 0 || h <= 0 || width == 0 || height == 0)
    return std::unexpected(std::string("empty image"));
  // Premultiplying applies only to four-band images; any other band count is filtered as it is.
  const bool premultiply = weight_by_alpha && vips_image_get_bands(in) == 4;
  VipsRef current(in);
  g_object_ref(in);
  if (premultiply) {
    VipsImage* out = nullptr;
    if (vips_premultiply(current.image, &out, nullptr) != 0)
      return std::unexpected(take_vips_error("premultiply failed"));
    current = VipsRef(out);
  }
  // When the size already matches, no resize is done, but the premultiply round trip and the 8-bit
  // cast still run.
  if (static_cast<uint32_t>(w) != width || static_cast<uint32_t>(h) != height) {
    VipsImage* out = nullptr;
    // The two axes are scaled separately, so the output may change the aspect ratio.
    const double hscale = static_cast<double>(width) / w;
    const double vscale = static_cast<double>(height) / h;
    if (vips_resize(current.image, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                    nullptr) != 0) {
      return std::unexpected(take_vips_error("resize failed"));
    }
    current = VipsRef(out);
    // Rounding inside the resizer may leave a pixel more or less than asked for.
    const int rw = vips_image_get_width(current.image), rh = vips_image_get_height(current.image);
    if (rw != static_cast<int>(width) || rh != static_cast<int>(height)) {
      VipsImage* fixed = nullptr;
      // Crops or pads to exactly width x height, with padding that copies the edge pixels.
      if (vips_embed(current.image, &fixed, 0, 0, static_cast<int>(width), static_cast<int>(height),
                     "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
        return std::unexpected(take_vips_error("resize failed"));
      }
      current = VipsRef(fixed);
    }
  }
  if (premultiply) {
    VipsImage* out = nullptr;
    if (vips_unpremultiply(current.image, &out, nullptr) != 0) {
      return std::unexpected(take_vips_error("unpremultiply failed"));
    }
    current = VipsRef(out);
  }
  // Premultiplying and filtering can leave a non-8-bit format, so this cast brings the result back
  // to 8 bits.
  if (vips_image_get_format(current.image) != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    if (vips_cast_uchar(current.image, &out, nullptr) != 0)
      return std::unexpected(take_vips_error("cast failed"));
    current = VipsRef(out);
  }
  return wrap(std::move(current));
}

std::expected<DecodedImage, std::string> apply_orientation(const DecodedImage& image,
                                                           uint8_t orientation) {
  // Values outside 2 to 8, 1 included, return the same shared image without copying.
  if (orientation < 2 || orientation > 8) return image;
  VipsRef current(of(image));
  g_object_ref(current.image);
  // Each step replaces `current`, and the move assignment unrefs the previous image.
  auto rot = [&](VipsAngle angle) -> bool {
    VipsImage* out = nullptr;
    if (vips_rot(current.image, &out, angle, nullptr) != 0) return false;
    current = VipsRef(out);
    return true;
  };
  auto flip = [&](VipsDirection direction) -> bool {
    VipsImage* out = nullptr;
    if (vips_flip(current.image, &out, direction, nullptr) != 0) return false;
    current = VipsRef(out);
    return true;
  };
  bool ok = true;
  switch (orientation) {
    case 2:
      ok = flip(VIPS_DIRECTION_HORIZONTAL);
      break;
    case 3:
      ok = rot(VIPS_ANGLE_D180);
      break;
    case 4:
      ok = flip(VIPS_DIRECTION_VERTICAL);
      break;
    case 5:
      // A 90-degree rotation followed by a horizontal flip transposes the image; case 7 does the
      // same with 270 degrees.
      ok = rot(VIPS_ANGLE_D90) && flip(VIPS_DIRECTION_HORIZONTAL);
      break;
    case 6:
      ok = rot(VIPS_ANGLE_D90);
      break;
    case 7:
      ok = rot(VIPS_ANGLE_D270) && flip(VIPS_DIRECTION_HORIZONTAL);
      break;
    case 8:
      ok = rot(VIPS_ANGLE_D270);
      break;
    default:
      break;
  }
  // A failure in either lambda leaves its message in the libvips error buffer.
  if (!ok) return std::unexpected(take_vips_error("orientation failed"));
  return wrap(std::move(current));
}

std::expected<DecodedImage, std::string> materialize(const DecodedImage& image) {
  // Copying forces evaluation of every pending operation behind `image`.
  VipsImage* memory = vips_image_copy_memory(of(image));
  if (memory == nullptr) return std::unexpected(take_vips_error("image evaluation failed"));
  return wrap(VipsRef(memory));
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const DecodedImage& image,
                                                             int quality) {
  auto rgb = extract_rgb(of(image));
  if (!rgb) return std::unexpected(rgb.error());
  void* buffer = nullptr;
  size_t length = 0;
  // Metadata is stripped. `rgb` keeps the band-reduced image alive until the encode finishes.
  if (vips_jpegsave_buffer(rgb->image, &buffer, &length, "Q", quality, "strip", TRUE, nullptr) !=
      0) {
    return std::unexpected(take_vips_error("JPEG encode failed"));
  }
  std::vector<uint8_t> out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  // The libvips buffer is freed once its bytes are copied into `out`.
  g_free(buffer);
  return out;
}

}  // namespace detail
}  // namespace lumivar::imaging::media
