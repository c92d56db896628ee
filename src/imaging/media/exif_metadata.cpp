/*
 * Turns the EXIF of RAW and JPEG files into the ExifMetadata record. Each extract function first
 * checks that the path exists. It then gets parsed blocks from the EXIF reader, copies the wanted
 * raw values into ExifTags with read_exif_fields, and hands them to summarize_exif, which trims
 * the texts, derives the camera serial and converts the capture time to UTC. For RAW files the
 * direct container read is tried first, and the blocks found by scan_raw_exif_blocks are merged
 * only when that read yields nothing, with earlier blocks taking precedence per field. serialize
 * writes the finished record as JSON text with a fixed key order.
 */
#include "imaging/media/exif_metadata.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "imaging/media/byte_source.h"
#include "imaging/media/embedded_preview.h"
#include "imaging/media/exif_reader.h"
#include "json/strict_json.h"
#include "lib/logging.h"
#include "number_text/number_text.h"

namespace lumivar::imaging::media {
namespace {

constexpr std::string_view kTarget = "imaging::raw_decode";

// Matches the six ASCII whitespace characters directly, so trimming does not depend on the current
// locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Looks in `directory` first and then in IFD0. It strips surrounding whitespace and double quotes,
// and treats text that ends up empty as absent.
std::optional<std::string> read_exif_text(const ExifBlock& block, uint16_t tag,
                                          ExifDirectory directory) {
  const ExifField* field = block.find(directory, tag);
  if (field == nullptr) field = block.find(ExifDirectory::Ifd0, tag);
  if (field == nullptr) return std::nullopt;
  const std::string text = field->display_text();
  std::string_view s = trim(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // Trimmed a second time because spaces can sit inside the quotes: ` " ABC " ` ends as `ABC`. A
  // value made only of quotes and spaces becomes empty and so gives nullopt.
  s = trim(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The Exif sub-IFD is preferred; IFD0 is the fallback for writers that put these tags there.
const ExifField* lookup(const ExifBlock& block, uint16_t tag) {
  const ExifField* field = block.find(ExifDirectory::Exif, tag);
  return field != nullptr ? field : block.find(ExifDirectory::Ifd0, tag);
}

std::optional<float> read_rational(const ExifBlock& block, uint16_t tag) {
  const ExifField* field = lookup(block, tag);
  if (field == nullptr) return std::nullopt;
  const auto r = field->first_rational();
  // A missing, non-rational or zero-denominator value gives nullopt instead of a division by zero.
  if (!r || r->second == 0) return std::nullopt;
  // Divided in double and narrowed once, so 28/10 gives 2.8f and 1/32000 gives 3.125e-05f.
  return static_cast<float>(static_cast<double>(r->first) / static_cast<double>(r->second));
}

template <typename T>
std::optional<T> parse_signed(std::string_view s) {
  // One sign at most: "+5" and "-5" read, "+-5" does not.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // std::from_chars rejects a leading '+', so the one allowed '+' is removed above. A second '+',
  // as in "++5", or nothing left after the sign, fails here.
  if (s.empty() || s.front() == '+') return std::nullopt;
  T value{};
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed, so "5x" fails. A value out of range for T also fails: "300"
  // as int8_t gives result_out_of_range.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March so that February, with its leap day, is the last month of the year.
  // The era is a floor division by 400, so negative years also fall into the right 400-year cycle.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  // Inverse of days_from_civil: shifts day 0 to the March-based epoch and peels off 400-year eras,
  // then years and months within the era.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Precondition: m is 1 to 12. kDays is indexed by m - 1, so any other month reads outside the
  // table.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The representable range of capture times: years -262143 to 262142 (the range of the calendar
// type the stored texts were defined by).
constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

std::optional<std::string> capture_time_of(const std::optional<std::string>& original,
                                           const std::optional<std::string>& offset_text) {
  // Needs at least the 19 characters of "YYYY:MM:DD HH:MM:SS"; anything after them, such as
  // subseconds, is ignored.
  if (!original || original->size() < 19) return std::nullopt;
  const std::string_view t = std::string_view(*original).substr(0, 19);
  // Either ':' or '-' is accepted between the date parts, but a space is required between the date
  // and the time.
  if ((t[4] != ':' && t[4] != '-') || (t[7] != ':' && t[7] != '-') || t[10] != ' ')
    return std::nullopt;
  const auto year = parse_signed<int16_t>(t.substr(0, 4));
  const auto month = parse_signed<int8_t>(t.substr(5, 2));
  const auto day = parse_signed<int8_t>(t.substr(8, 2));
  const auto hour = parse_signed<int8_t>(t.substr(11, 2));
  const auto minute = parse_signed<int8_t>(t.substr(14, 2));
  const auto second = parse_signed<int8_t>(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is checked before days_in_month runs, and the || short-circuit keeps that order,
  // which holds that function's precondition.
  if (*year < -9999 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month) || *hour < 0 || *hour > 23 || *minute < 0 ||
      *minute > 59 || *second < 0 || *second > 59) {
    return std::nullopt;
  }
  int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + int64_t{*hour} * 3600 +
                    int64_t{*minute} * 60 + *second;
  if (offset_text) {
    // EXIF times are local, so UTC is the local time minus the offset. For example, 01:30:00 at
    // "+05:30" minus 19800 s gives 20:00:00 of the previous day. An offset that does not parse is
    // ignored and the time is taken as UTC.
    if (auto offset = parse_exif_offset(*offset_text)) seconds -= *offset;
  }
  // Floor division so that rem stays in 0..86399 for negative totals: -1 s gives days = -1 and rem
  // = 86399, which is 23:59:59 on the previous day.
  const int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t rem = seconds - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  civil_from_days(days, y, m, d);
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  // Years 0 to 9999 are written with four digits. Negative years are written as '-' and at least
  // four digits, and larger years carry a leading '+'.
  std::string year_text = y >= 0 && y <= 9999 ? fmt::format("{:04}", y)
                          : y < 0             ? fmt::format("-{:04}", -y)
                                              : fmt::format("+{}", y);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text, m, d, rem / 3600,
                     rem % 3600 / 60, rem % 60);
}

// The record for a file with no usable EXIF: empty make and model texts, and every optional field
// null.
ExifMetadata empty_record() { return summarize_exif(ExifTags{}); }

std::string path_text(const std::filesystem::path& path) {
  // Paths may hold bytes that are not UTF-8; they are made valid before going into log lines and
  // error messages.
  return json::to_valid_utf8(path.string());
}

ImagingError not_found(std::string_view what, const std::filesystem::path& path) {
  return ImagingError::make(ImagingErrorKind::FileIo, fmt::format("{}: {}", what, path_text(path)));
}

}  // namespace

std::string ExifMetadata::serialize() const {
  // Built as text: the JSON library would write small floats with an exponent (3.125e-05 for a
  // 1/32000 s shutter), where the record's form is always positional.
  auto text = [](const std::string& v) { return json::dump_compact(json::OrderedJson(v)); };
  auto opt_text = [&](const std::optional<std::string>& v) {
    return v ? text(*v) : std::string("null");
  };
  auto opt_uint = [](const std::optional<uint32_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  // Shortest text that reads back as the same float; a whole number keeps one decimal place.
  auto opt_float = [](const std::optional<float>& v) -> std::string {
    // JSON has no NaN or infinity, so those values are written as null like absent ones.
    if (!v || !std::isfinite(*v)) return "null";
    std::string out = number_text::shortest(*v);
    // A whole value such as 8.0f prints as "8" and becomes "8.0", so the value keeps one decimal
    // place.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  };
  return fmt::format(
      "{{\"camera_make\":{},\"camera_make_clean\":{},\"camera_model\":{},"
      "\"camera_model_clean\":{},\"camera_serial\":{},\"capture_time\":{},\"lens_model\":{},"
      "\"iso\":{},\"aperture\":{},\"shutter_seconds\":{},\"white_balance_kelvin\":{}}}",
      text(camera_make), text(camera_make_clean), text(camera_model), text(camera_model_clean),
      opt_text(camera_serial), opt_text(capture_time), opt_text(lens_model), opt_uint(iso),
      opt_float(aperture), opt_float(shutter_seconds), opt_uint(white_balance_kelvin));
}

// Only fills absent fields. Called on the tags of blocks in scan order, this means the first block
// that has a field decides its value.
void ExifTags::fill_missing_from(const ExifTags& other) {
  auto fill = [](auto& mine, const auto& theirs) {
    if (!mine && theirs) mine = theirs;
  };
  fill(make, other.make);
  fill(model, other.model);
  fill(body_serial_number, other.body_serial_number);
  fill(image_unique_id, other.image_unique_id);
  fill(date_time_original, other.date_time_original);
  fill(offset_time_original, other.offset_time_original);
  fill(lens_model, other.lens_model);
  fill(iso, other.iso);
  fill(f_number, other.f_number);
  fill(exposure_time, other.exposure_time);
}

ExifTags read_exif_fields(const ExifBlock& block) {
  ExifTags tags;
  tags.make = read_exif_text(block, kTagMake, ExifDirectory::Ifd0);
  tags.model = read_exif_text(block, kTagModel, ExifDirectory::Ifd0);
  tags.body_serial_number = read_exif_text(block, kTagBodySerialNumber, ExifDirectory::Exif);
  tags.image_unique_id = read_exif_text(block, kTagImageUniqueId, ExifDirectory::Exif);
  tags.date_time_original = read_exif_text(block, kTagDateTimeOriginal, ExifDirectory::Exif);
  tags.offset_time_original = read_exif_text(block, kTagOffsetTimeOriginal, ExifDirectory::Exif);
  tags.lens_model = read_exif_text(block, kTagLensModel, ExifDirectory::Exif);
  // first_unsigned accepts only BYTE, SHORT or LONG, so an ISO stored with another type stays
  // absent.
  if (const ExifField* iso = lookup(block, kTagPhotographicSensitivity))
    tags.iso = iso->first_unsigned();
  tags.f_number = read_rational(block, kTagFNumber);
  tags.exposure_time = read_rational(block, kTagExposureTime);
  return tags;
}

ExifMetadata summarize_exif(const ExifTags& tags) {
  ExifMetadata record;
  // Missing make or model becomes an empty string; the record holds the same trimmed text in both
  // the plain and the _clean field.
  const std::string make(tags.make ? trim(*tags.make) : std::string_view());
  const std::string model(tags.model ? trim(*tags.model) : std::string_view());
  record.camera_make = record.camera_make_clean = make;
  record.camera_model = record.camera_model_clean = model;
  const std::string_view serial =
      tags.body_serial_number ? trim(*tags.body_serial_number) : std::string_view();
  const std::string_view unique =
      tags.image_unique_id ? trim(*tags.image_unique_id) : std::string_view();
  // A body serial is used as it stands. Otherwise the unique ID is combined with make and model
  // when at least one of them is present: make "A", model "", ID "7" gives "A::7". Without a
  // unique ID, "make:model" is used only when both are present. A unique ID with neither make nor
  // model gives no serial.
  if (!serial.empty()) {
    record.camera_serial = std::string(serial);
  } else if (!unique.empty()) {
    if (!make.empty() || !model.empty())
      record.camera_serial = fmt::format("{}:{}:{}", make, model, unique);
  } else if (!make.empty() && !model.empty()) {
    record.camera_serial = fmt::format("{}:{}", make, model);
  }
  record.capture_time = capture_time_of(tags.date_time_original, tags.offset_time_original);
  record.lens_model = tags.lens_model;
  record.iso = tags.iso;
  record.aperture = tags.f_number;
  record.shutter_seconds = tags.exposure_time;
  return record;
}

std::optional<int64_t> parse_exif_offset(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() != 6 || (t[0] != '+' && t[0] != '-') || t[3] != ':') return std::nullopt;
  const auto hours = parse_signed<int64_t>(t.substr(1, 2));
  const auto minutes = parse_signed<int64_t>(t.substr(4, 2));
  if (!hours || !minutes) return std::nullopt;
  // The sign applies to the whole offset, not only to the hours: "-05:30" gives -(5*3600 + 30*60)
  // = -19800.
  const int64_t seconds = *hours * 3600 + *minutes * 60;
  return t[0] == '-' ? -seconds : seconds;
}

std::expected<ExifMetadata, ImagingError> extract_raw_metadata(const std::filesystem::path& path) {
  log::debug(kTarget, fmt::format("extracting metadata from {}", path_text(path)));
  std::error_code ec;
  // The overload that takes an error_code does not throw. A status error gives "not found", so an
  // unreadable path reports FileIo instead of an exception.
  if (!std::filesystem::exists(std::filesystem::status(path, ec)))
    return std::unexpected(not_found("RAW file not found", path));

  std::optional<ExifTags> tags;
  if (auto source = FileSource::open(path)) {
    // The direct read covers TIFF-structured and JPEG files. When opening or parsing fails, `tags`
    // stays empty and the embedded-block scan runs instead.
    if (auto block = read_exif_container(**source)) tags = read_exif_fields(*block);
  }
  if (!tags) {
    auto scan = scan_raw_exif_blocks(path);
    const ImagingError none = ImagingError::make(
        ImagingErrorKind::RawMetadata, fmt::format("no readable EXIF in {}", path_text(path)));
    if (!scan) {
      log::warn(kTarget, fmt::format("EXIF: cannot locate EXIF in {}: {}", path_text(path),
                                     scan.error().message()));
      return std::unexpected(none);
    }
    for (const MetadataBlock& block : scan->metadata_blocks) {
      BufferSource bytes(block.bytes);
      // Blocks marked Tiff are bare TIFF-structured bytes and skip container detection. Other
      // blocks go through read_exif_container, which also recognises a JPEG stream.
      auto parsed = block.kind == MetadataBlockKind::Tiff ? parse_tiff_exif(bytes)
                                                          : read_exif_container(bytes);
      if (!parsed) {
        log::warn(kTarget, fmt::format("EXIF: embedded block in {} did not parse: {}",
                                       path_text(path), parsed.error().text));
        continue;
      }
      const ExifTags block_tags = read_exif_fields(*parsed);
      // The first block that parses seeds `tags`; later blocks only fill fields that are still
      // absent.
      if (!tags) {
        tags = block_tags;
      } else {
        tags->fill_missing_from(block_tags);
      }
    }
    if (!tags) return std::unexpected(none);
  }
  ExifMetadata record = summarize_exif(*tags);
  // Missing make or model is only logged; the record is still returned.
  if (record.camera_make.empty() || record.camera_model.empty()) {
    log::warn(kTarget,
              fmt::format("EXIF has no camera make/model (make present: {}, model present: {})",
                          !record.camera_make.empty(), !record.camera_model.empty()));
  }
  return record;
}

std::expected<ExifMetadata, ImagingError> extract_jpeg_metadata(const std::filesystem::path& path) {
  log::debug(kTarget, fmt::format("extracting JPEG metadata from {}", path_text(path)));
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(path, ec)))
    return std::unexpected(not_found("Image file not found", path));
  auto source = FileSource::open(path);
  if (!source) {
    log::warn(kTarget,
              fmt::format("EXIF: cannot open {}: {}", path_text(path), source.error().text));
    // Unlike the RAW path, any failure to open or parse an existing file gives the empty record
    // and not an error.
    return empty_record();
  }
  auto block = read_exif_container(**source);
  if (!block) {
    log::warn(kTarget,
              fmt::format("EXIF: parse failed for {}: {}", path_text(path), block.error().text));
    return empty_record();
  }
  return summarize_exif(read_exif_fields(*block));
}

}  // namespace lumivar::imaging::media
