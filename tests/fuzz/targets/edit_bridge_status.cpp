// Fuzz target of the editor plugin's files: the bytes are the text of the status file
// (.lumivar-status.json), of the heartbeat (.lumivar-heartbeat.json) or of the plugin's Info.lua,
// and every reader gets them all. A status file that parses writes back, in object and in array
// form, to text that parses to the same payload, and a refusal carries a message; a heartbeat that
// parses does the same in both forms, and never parses behind a byte order mark; a plugin version
// that parses reads the same from a freshly written VERSION table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "imaging/edit_bridge/editor_liveness.h"
#include "imaging/edit_bridge/lr_plugin.h"
#include "imaging/edit_bridge/status_file.h"
#include "json/strict_json.h"

namespace bridge = lumivar::imaging::edit_bridge;
namespace json = lumivar::json;

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool same_payload(const bridge::StatusFilePayload& a, const bridge::StatusFilePayload& b) {
  return a.version == b.version && a.rejected_stems == b.rejected_stems;
}

void check_status_file(std::string_view text) {
  auto parsed = bridge::parse_status_file(text);
  if (!parsed) {
    require(!parsed.error().empty());
    return;
  }
  json::OrderedJson stems = json::OrderedJson::array();
  for (const std::string& stem : parsed->rejected_stems) stems.push_back(stem);
  json::OrderedJson object;
  object["version"] = parsed->version;
  object["rejectedStems"] = stems;
  const json::OrderedJson array = json::OrderedJson::array({parsed->version, stems});
  for (const auto& written : {object, array}) {
    auto again = bridge::parse_status_file(json::dump_compact(written));
    require(again.has_value() && same_payload(*again, *parsed));
  }
}

void check_heartbeat(std::string_view text) {
  auto parsed = bridge::parse_editor_heartbeat(text);
  require(!bridge::parse_editor_heartbeat("\xef\xbb\xbf" + std::string(text)));
  if (!parsed) return;
  const json::OrderedJson version =
      parsed->plugin_version ? json::OrderedJson(*parsed->plugin_version) : json::OrderedJson();
  json::OrderedJson object;
  object["ts"] = parsed->ts;
  object["generation"] = parsed->generation;
  object["ticks"] = parsed->ticks;
  object["imports"] = parsed->imports;
  object["pluginVersion"] = version;
  const json::OrderedJson array = json::OrderedJson::array(
      {parsed->ts, parsed->generation, parsed->ticks, parsed->imports, version});
  for (const auto& written : {object, array})
    require(bridge::parse_editor_heartbeat(json::dump_compact(written)) == parsed);
}

void check_plugin_version(std::string_view text) {
  auto parsed = bridge::parse_plugin_version(text);
  if (!parsed) return;
  const std::string table =
      fmt::format("return {{\n  VERSION = {{ major = {}, minor = {}, revision = {} }},\n}}\n",
                  parsed->major, parsed->minor, parsed->revision);
  require(bridge::parse_plugin_version(table) == parsed);
  require(parsed->text() ==
          fmt::format("{}.{}.{}", parsed->major, parsed->minor, parsed->revision));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_status_file(text);
  check_heartbeat(text);
  check_plugin_version(text);
  return 0;
}
