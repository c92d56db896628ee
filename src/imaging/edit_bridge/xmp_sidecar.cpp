#include "imaging/edit_bridge/xmp_sidecar.h"

#include <memory>

#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>
#include <fmt/format.h>

#include "imaging/edit_bridge/whole_file_internal.h"
#include "imaging/error.h"
#include "json/strict_json.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;

struct XmpFree {
  void operator()(_Xmp* xmp) const { xmp_free(xmp); }
};
struct XmpStringFree {
  void operator()(_XmpString* s) const { xmp_string_free(s); }
};
using XmpHandle = std::unique_ptr<_Xmp, XmpFree>;
using XmpString = std::unique_ptr<_XmpString, XmpStringFree>;

// Exempi reports failures as a toolkit error number only.
std::string toolkit_error_text() { return fmt::format("XMP toolkit error {}", xmp_get_error()); }

XmpSidecarError read_failed(std::string text) {
  return {XmpSidecarErrorKind::ReadFailed, std::move(text), 0};
}
XmpSidecarError write_failed(std::string text) {
  return {XmpSidecarErrorKind::WriteFailed, std::move(text), 0};
}

bool toolkit_ready() {
  static const bool ready = xmp_init();
  return ready;
}

bool is_valid_rating(int32_t rating) { return rating == -1 || (rating >= 1 && rating <= 5); }

std::expected<void, XmpSidecarError> apply_update(_Xmp* meta, const XmpSidecarUpdate& update) {
  if (update.rating) {
    if (!xmp_set_property_int32(meta, NS_XAP, "Rating", *update.rating, 0)) {
      return std::unexpected(
          write_failed(fmt::format("set Rating failed: {}", toolkit_error_text())));
    }
  } else {
    xmp_delete_property(meta, NS_XAP, "Rating");  // a missing property is fine
  }
  if (update.label) {
    if (!xmp_set_property(meta, NS_XAP, "Label", update.label->c_str(), 0)) {
      return std::unexpected(
          write_failed(fmt::format("set Label failed: {}", toolkit_error_text())));
    }
  } else {
    xmp_delete_property(meta, NS_XAP, "Label");
  }
  return {};
}

// The packet of `meta` in one line, without the packet wrapper.
std::expected<std::string, XmpSidecarError> serialize_packet(_Xmp* meta) {
  const XmpString text(xmp_string_new());
  if (!text || !xmp_serialize_and_format(meta, text.get(),
                                         XMP_SERIAL_OMITPACKETWRAPPER | XMP_SERIAL_OMITALLFORMATTING,
                                         0, "", "", 0)) {
    return std::unexpected(write_failed(fmt::format("serialize failed: {}", toolkit_error_text())));
  }
  return std::string(xmp_string_cstr(text.get()), xmp_string_len(text.get()));
}

// `packet` as the toolkit reads it back.
std::expected<XmpHandle, XmpSidecarError> read_back(const std::string& packet) {
  XmpHandle meta(xmp_new_empty());
  if (!meta || !xmp_parse(meta.get(), packet.data(), packet.size())) {
    return std::unexpected(write_failed(
        fmt::format("serialized packet does not read back: {}", toolkit_error_text())));
  }
  return meta;
}

}  // namespace

fs::path xmp_sidecar_path(const fs::path& photo) {
  fs::path sidecar = photo;
  sidecar.replace_extension("xmp");
  return sidecar;
}

std::expected<std::string, XmpSidecarError> update_xmp_packet(
    const std::optional<std::string_view>& existing, const XmpSidecarUpdate& update) {
  if (update.rating && !is_valid_rating(*update.rating)) {
    return std::unexpected(XmpSidecarError{XmpSidecarErrorKind::InvalidRating, {}, *update.rating});
  }
  if (!toolkit_ready()) return std::unexpected(write_failed("XMP toolkit initialisation failed"));

  // Registered on every call (a repeat changes nothing), so that a packet holding the editor's
  // develop settings is written back with their usual prefix.
  const XmpString prefix(xmp_string_new());
  if (!prefix || !xmp_register_namespace(NS_CAMERA_RAW_SETTINGS, "crs", prefix.get())) {
    return std::unexpected(
        write_failed(fmt::format("namespace registration failed: {}", toolkit_error_text())));
  }

  XmpHandle meta(xmp_new_empty());
  if (!meta) return std::unexpected(write_failed(toolkit_error_text()));
  if (existing) {
    if (json::to_valid_utf8(*existing) != *existing) {
      return std::unexpected(read_failed("stream did not contain valid UTF-8"));
    }
    if (!xmp_parse(meta.get(), existing->data(), existing->size())) {
      return std::unexpected(read_failed(toolkit_error_text()));
    }
  }
  if (auto applied = apply_update(meta.get(), update); !applied)
    return std::unexpected(applied.error());

  // The serialiser writes namespace URIs without escaping them, so a URI holding "&" or "<" gives
  // text that is no XML; such a packet would make the sidecar unreadable for good. And what is
  // written is the packet as read back: the parser normalises some forms only on their second
  // reading (an alias such as xmp:Locale becomes dc:language as a simple value, and only then a
  // bag), and a sidecar rewritten with the same rating and label must not change.
  auto first = serialize_packet(meta.get());
  if (!first) return std::unexpected(first.error());
  auto reread = read_back(*first);
  if (!reread) return std::unexpected(reread.error());
  auto packet = serialize_packet(reread->get());
  if (!packet) return std::unexpected(packet.error());
  if (auto settled = read_back(*packet); !settled) return std::unexpected(settled.error());
  return packet;
}

std::expected<void, XmpSidecarError> write_xmp_sidecar(const fs::path& photo,
                                                       const XmpSidecarUpdate& update) {
  if (update.rating && !is_valid_rating(*update.rating)) {
    return std::unexpected(XmpSidecarError{XmpSidecarErrorKind::InvalidRating, {}, *update.rating});
  }
  const fs::path sidecar = xmp_sidecar_path(photo);
  std::optional<std::string> existing;
  if (detail::path_metadata_readable(sidecar)) {
    auto bytes = detail::read_whole_file(sidecar);
    if (!bytes) return std::unexpected(read_failed(os_error_text(bytes.error())));
    existing = std::move(*bytes);
  }
  auto packet = update_xmp_packet(
      existing ? std::optional<std::string_view>(*existing) : std::nullopt, update);
  if (!packet) return std::unexpected(packet.error());
  if (auto written = detail::write_file_in_place(sidecar, *packet); !written) {
    return std::unexpected(write_failed(os_error_text(written.error())));
  }
  return {};
}

}  // namespace lumivar::imaging::edit_bridge
