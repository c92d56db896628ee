// The system RAW decoder on this platform: LibRaw. It first takes the RAW file's own embedded
// thumbnail when that covers the target size, and otherwise decodes the sensor data at half size;
// either result is scaled to the target and turned by the given orientation. A file the decoder
// reports as damaged renders nothing: LibRaw reads on past corrupt or missing sensor data and
// would hand back a blank or striped image that looks like a success. Nor does a file whose
// sensor data, as its container declares it, runs past the end of the file: LibRaw does not
// report that for every format (Panasonic's reader, lossless DNG tiles).
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <libraw/libraw.h>

#include "imaging/image_library/image_library.h"
#include "imaging/media/decoded_image.h"
#include "imaging/media/image_ops_internal.h"
#include "imaging/media/raw_decode.h"
#include "lib/logging.h"

namespace lumivar::imaging::media {
namespace {

constexpr std::string_view kTarget = "imaging::os_raw_decode";
constexpr uint32_t kMaxFrameSide = 65536;

struct ProcessedImageDeleter {
  void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};
using ProcessedImage = std::unique_ptr<libraw_processed_image_t, ProcessedImageDeleter>;

bool frame_size_ok(uint32_t w, uint32_t h) {
  return w >= 1 && h >= 1 && w <= kMaxFrameSide && h <= kMaxFrameSide;
}

std::pair<uint32_t, uint32_t> target_size(uint32_t w, uint32_t h, uint32_t t) {
  const uint32_t m = std::max(w, h);
  if (t >= m) return {w, h};
  return {std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{t} * w / m)),
          std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{t} * h / m))};
}

void warn_failure(const std::filesystem::path& path, std::string_view error) {
  log::warn(kTarget, fmt::format("RAW decoder could not render {}: {}", path.string(), error));
}

// What LibRaw's data-error callback reported for one file (its default callback only prints to
// standard error). LibRaw calls it once, at the first error.
struct DataErrorReport {
  bool seen = false;
  int offset = 0;  // negative: the data ended before the decoder was done

  std::string text() const {
    return offset < 0 ? std::string("image data ends early (unexpected end of file)")
                      : fmt::format("image data corrupted at byte {}", offset);
  }
};

void record_data_error(void* report, const char* /*file*/, int offset) {
  auto* r = static_cast<DataErrorReport*>(report);
  if (r->seen) return;
  r->seen = true;
  r->offset = offset;
}

// Why the sensor data LibRaw found cannot all be in the file, or nothing when it can. LibRaw keeps
// the container's data offset and byte count; a file cut short keeps the camera's values. With
// more than one tile LibRaw keeps the places of the tile tables there instead, so only the offset
// is checked then.
std::optional<std::string> sensor_data_past_end(LibRaw& raw) {
  const libraw_internal_data_t& internal = *raw.get_internal_data_pointer();
  const unpacker_data_t& data = internal.unpacker_data;
  const INT64 file_size = internal.internal_data.input->size();
  if (data.data_offset >= file_size) {
    return fmt::format("image data starts at byte {}, past the end of the {}-byte file",
                       data.data_offset, file_size);
  }
  const bool tile_tables = data.tile_width != 0 &&
                           data.tile_width < static_cast<unsigned>(std::numeric_limits<int>::max());
  if (!tile_tables && data.data_size != 0 && data.data_offset + data.data_size > file_size) {
    return fmt::format("{} bytes of image data at byte {} run past the end of the {}-byte file",
                       data.data_size, data.data_offset, file_size);
  }
  return std::nullopt;
}

// A processor for one file, reporting data errors to `damage` and held to the decode limit (the
// sensor data of a damaged file may claim any size). LibRaw's processor is large: it lives on the
// heap, one per call.
std::unique_ptr<LibRaw> new_processor(DataErrorReport& damage) {
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  raw->set_dataerror_handler(record_data_error, &damage);
  raw->imgdata.params.max_raw_memory_mb =
      static_cast<unsigned>(IMAGE_DECODE_LIMIT_BYTES / (1024 * 1024));
  return raw;
}

std::optional<DecodedImage> scale_and_turn(const DecodedImage& image, uint32_t t,
                                           uint8_t orientation, const std::filesystem::path& path) {
  const auto [tw, th] = target_size(image.width(), image.height(), t);
  auto scaled = detail::resize_lanczos3(image, tw, th, false);
  if (!scaled) {
    warn_failure(path, scaled.error());
    return std::nullopt;
  }
  auto upright = detail::apply_orientation(*scaled, orientation);
  if (!upright) {
    warn_failure(path, upright.error());
    return std::nullopt;
  }
  auto rgb = detail::to_rgb(*upright);
  if (!rgb) return std::nullopt;
  auto memory = detail::materialize(*rgb);
  if (!memory) return std::nullopt;
  return *memory;
}

// The embedded thumbnail when it is a JPEG or an 8-bit RGB bitmap covering the target size.
std::optional<DecodedImage> large_thumbnail(LibRaw& raw, uint32_t t, const DataErrorReport& damage) {
  const libraw_thumbnail_t& thumb = raw.imgdata.thumbnail;
  if (std::max<uint32_t>(thumb.twidth, thumb.theight) < t ||
      !frame_size_ok(thumb.twidth, thumb.theight)) {
    return std::nullopt;
  }
  if (raw.unpack_thumb() != LIBRAW_SUCCESS || damage.seen) return std::nullopt;
  int err = 0;
  ProcessedImage mem(raw.dcraw_make_mem_thumb(&err));
  if (!mem) return std::nullopt;
  if (mem->type == LIBRAW_IMAGE_JPEG) {
    auto decoded = detail::decode_jpeg_bytes(std::span<const uint8_t>(mem->data, mem->data_size),
                                             IMAGE_DECODE_LIMIT_BYTES, t);
    if (!decoded) return std::nullopt;
    return detail::to_rgb(*decoded).value_or(*decoded);
  }
  if (mem->type == LIBRAW_IMAGE_BITMAP && mem->colors == 3 && mem->bits == 8 &&
      mem->data_size >= uint64_t{mem->width} * mem->height * 3) {
    auto image = DecodedImage::from_pixels(
        mem->width, mem->height, 3,
        std::span<const uint8_t>(mem->data, uint64_t{mem->width} * mem->height * 3));
    if (image) return *image;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DecodedImage> decode_raw_with_os_codec(const std::filesystem::path& path,
                                                     uint32_t target_long_side,
                                                     uint8_t orientation) {
  image_library::start();
  DataErrorReport damage;
  auto raw = new_processor(damage);
  const auto failed = [&](int rc) {
    if (rc == LIBRAW_SUCCESS && !damage.seen) return false;
    warn_failure(path, damage.seen ? damage.text() : std::string(libraw_strerror(rc)));
    return true;
  };
  if (failed(raw->open_file(path.c_str()))) return std::nullopt;
  const uint32_t width = raw->imgdata.sizes.width, height = raw->imgdata.sizes.height;
  if (!frame_size_ok(width, height)) return std::nullopt;
  if (auto past_end = sensor_data_past_end(*raw)) {
    warn_failure(path, *past_end);
    return std::nullopt;
  }

  if (auto thumb = large_thumbnail(*raw, target_long_side, damage))
    return scale_and_turn(*thumb, target_long_side, orientation, path);

  raw->imgdata.params.half_size = 1;
  raw->imgdata.params.use_camera_wb = 1;
  raw->imgdata.params.output_bps = 8;
  // The orientation is applied by the caller's table, not by LibRaw.
  raw->imgdata.params.user_flip = 0;
  if (failed(raw->unpack()) || failed(raw->dcraw_process())) return std::nullopt;
  int err = 0;
  ProcessedImage mem(raw->dcraw_make_mem_image(&err));
  if (!mem) {
    warn_failure(path, libraw_strerror(err));
    return std::nullopt;
  }
  const uint64_t expected = uint64_t{mem->width} * mem->height * 3;
  if (mem->type != LIBRAW_IMAGE_BITMAP || mem->colors != 3 || mem->bits != 8 ||
      mem->data_size < expected) {
    return std::nullopt;
  }
  auto image = DecodedImage::from_pixels(mem->width, mem->height, 3,
                                         std::span<const uint8_t>(mem->data, expected));
  mem.reset();
  raw.reset();
  if (!image) {
    warn_failure(path, image.error().message());
    return std::nullopt;
  }
  return scale_and_turn(*image, target_long_side, orientation, path);
}

std::optional<std::string> raw_sensor_data_past_end(const std::filesystem::path& path) {
  // Opening parses the container only; no sensor data is read.
  DataErrorReport damage;
  auto raw = new_processor(damage);
  if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS) return std::nullopt;
  return sensor_data_past_end(*raw);
}

}  // namespace lumivar::imaging::media
