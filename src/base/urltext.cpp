/*
 * Percent-encodes text for URLs, leaving unreserved characters and those in alsoPlain as they are.
 */
#include "base/urltext.h"

namespace kivo {

std::string percentEncode(std::string_view text, std::string_view alsoPlain) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || alsoPlain.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // Each other byte becomes "%" and two uppercase hex digits: "a b/c" with alsoPlain "/" gives
      // "a%20b/c".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace kivo
