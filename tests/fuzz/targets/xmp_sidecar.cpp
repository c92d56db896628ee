// Fuzz target of the XMP rating sidecars: the first byte chooses the change (bits 0-2 the rating:
// none, -1, 1 to 5 or one off the scale; bits 3-4 the label: none, "Green", empty or text needing
// XML escapes; bit 5 set: no existing sidecar), the rest is the existing sidecar's text. An
// update answers a packet or an error with a message: a rating off the scale is refused as such,
// text that is not UTF-8 cannot be read. A packet that comes back has no packet wrapper, reads
// with the XMP toolkit and holds exactly the rating and label written, and updating it again
// with the same change gives the same packet.
// Fuzz options: -max_len=16384
#include "imaging/edit_bridge/xmp_sidecar.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>

#include "json/strict_json.h"

namespace bridge = lumivar::imaging::edit_bridge;

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

struct XmpFree {
  void operator()(_Xmp* xmp) const { xmp_free(xmp); }
};
struct XmpStringFree {
  void operator()(_XmpString* s) const { xmp_string_free(s); }
};

constexpr std::optional<int32_t> RATINGS[] = {std::nullopt, -1, 1, 2, 3, 4, 5, 0};
const std::optional<std::string> LABELS[] = {std::nullopt, "Green", "", "Rot & <Blau> \"ä\""};

bool is_valid_rating(int32_t rating) { return rating == -1 || (rating >= 1 && rating <= 5); }

// The packet holds `update` as read back by the toolkit itself.
void require_holds(std::string_view packet, const bridge::XmpSidecarUpdate& update) {
  std::unique_ptr<_Xmp, XmpFree> meta(xmp_new_empty());
  require(meta && xmp_parse(meta.get(), packet.data(), packet.size()));
  int32_t rating = 0;
  const bool has_rating = xmp_get_property_int32(meta.get(), NS_XAP, "Rating", &rating, nullptr);
  require(has_rating == update.rating.has_value() && (!has_rating || rating == *update.rating));
  std::unique_ptr<_XmpString, XmpStringFree> label(xmp_string_new());
  const bool has_label = xmp_get_property(meta.get(), NS_XAP, "Label", label.get(), nullptr);
  require(has_label == update.label.has_value() &&
          (!has_label || xmp_string_cstr(label.get()) == *update.label));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bridge::XmpSidecarUpdate update{RATINGS[data[0] & 7], LABELS[(data[0] >> 3) & 3]};
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<std::string_view> existing =
      (data[0] & 0x20) != 0 ? std::nullopt : std::optional(text);

  auto packet = bridge::update_xmp_packet(existing, update);
  if (!packet) {
    const bridge::XmpSidecarError& error = packet.error();
    require(!error.message().empty());
    const bool off_scale = update.rating && !is_valid_rating(*update.rating);
    require((error.kind == bridge::XmpSidecarErrorKind::InvalidRating) == off_scale);
    if (!off_scale) require(!error.text.empty());
    if (!off_scale && existing && lumivar::json::to_valid_utf8(*existing) != *existing)
      require(error.kind == bridge::XmpSidecarErrorKind::ReadFailed);
    return 0;
  }
  require(packet->find("<?xpacket") == std::string::npos);
  require_holds(*packet, update);
  auto again = bridge::update_xmp_packet(std::string_view(*packet), update);
  require(again.has_value() && *again == *packet);
  return 0;
}
