#include "stores/identity.h"

#include "base/globals.h"
#include "platform/crypto.h"
#include "http/reply.h"
#include "base/jsonfile.h"

namespace kivo {

std::string base64url(std::string_view bytes) {
  static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += tab[v >> 18];
    out += tab[(v >> 12) & 63];
    out += tab[(v >> 6) & 63];
    out += tab[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += tab[v >> 18];
    out += tab[(v >> 12) & 63];
    if (rest == 2) out += tab[(v >> 6) & 63];
  }
  return out;
}

std::string loadValueFile(const std::string& name, std::string (*make)()) {
  std::string text;
  if (readFile(dataPath(name), &text)) {
    const char* ws = " \t\n\r\f\v";
    size_t b = text.find_first_not_of(ws);
    if (b != std::string::npos) {
      size_t e = text.find_last_not_of(ws);
      std::string v = text.substr(b, e - b + 1);
      if (v.size() >= 8) return v;
    }
  }
  std::string v = make();
  writeFileAtomic(dataPath(name), v, 0600);
  return v;
}

std::string loadDeviceKey() {
  return loadValueFile(".kivo_key", [] {
    char b[9];
    randomBytes(b, sizeof b);
    return base64url(std::string_view(b, sizeof b));
  });
}

std::string loadID() {
  return loadValueFile(".kivo_id", [] { return randHex(6); });
}

}  // namespace kivo
