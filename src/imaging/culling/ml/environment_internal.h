// Environment variables of the culling models, read anew at every use.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "json/strict_json.h"

namespace lumivar::imaging::culling::ml::detail {

// The variable's value as text; nothing when it is unset or not valid UTF-8.
inline std::optional<std::string> read_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (json::to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

}  // namespace lumivar::imaging::culling::ml::detail
