/*
 * Writes each byte as two lowercase hex digits, high nibble first: 0x0f gives "0f".
 */
#include "platform/crypto.h"

namespace kivo {

std::string lowerHex(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace kivo
