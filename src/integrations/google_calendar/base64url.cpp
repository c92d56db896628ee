/*
 * Converts between bytes and unpadded base64url by mapping to and from OpenSSL's standard base64
 * block functions: "+" and "/" are swapped with "-" and "_", and "=" padding is stripped after
 * encoding and added back before decoding.
 */
#include "integrations/google_calendar/base64url.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace lumivar::integrations::google_calendar {

std::string base64url_encode(std::string_view bytes) {
  // The buffer holds 4 characters for each started group of 3 bytes. For example, 5 bytes give 8
  // characters, and after the trailing "=" is removed 7 remain.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!plain) {
      return std::unexpected(fmt::format("invalid base64url character at offset {}", i));
    }
  }
  // A length of 1 modulo 4 leaves one character holding only 6 bits, which no byte string encodes
  // to. For example, a text of 5 characters is refused here.
  if (standard.size() % 4 == 1) {
    return std::unexpected(fmt::format("invalid base64url length {}", text.size()));
  }
  // For example, 6 characters get 2 "=" to make 8, and the buffer holds 6 bytes. EVP_DecodeBlock
  // returns 6, and subtracting the 2 padding bytes leaves the 4 real bytes.
  const size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(3 * standard.size() / 4, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(standard.data()),
                                      static_cast<int>(standard.size()));
  if (decoded < 0) return std::unexpected(fmt::format("invalid base64url length {}", text.size()));
  // EVP_DecodeBlock counts the bytes that the padding stands for as zero bytes.
  out.resize(static_cast<size_t>(decoded) - padding);
  return out;
}

}  // namespace lumivar::integrations::google_calendar
