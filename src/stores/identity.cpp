/*
 * Makes the device key and identity once and keeps them as small files in the data folder.
 * loadValueFile reads a trimmed value of at least 8 bytes, or makes and writes a new one. The
 * key's path also records in gKeyKept whether the key in use reached the disk, and logs when it
 * did not; renewDeviceKey replaces the key outright.
 */
#include "stores/identity.h"

#include "base/globals.h"
#include "platform/crypto.h"
#include "http/reply.h"
#include "base/jsonfile.h"
#include "base/log.h"

#include <atomic>

namespace kivo {

std::string base64url(std::string_view bytes) {
  static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Each full group of 3 bytes becomes 4 characters of 6 bits each, so a 9-byte key gives 12
  // characters and no remainder.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += tab[v >> 18];
    out += tab[(v >> 12) & 63];
    out += tab[(v >> 6) & 63];
    out += tab[v & 63];
  }
  size_t rest = bytes.size() - i;
  // A 1-byte tail gives 2 characters and a 2-byte tail gives 3, with no padding.
  if (rest) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += tab[v >> 18];
    out += tab[(v >> 12) & 63];
    if (rest == 2) out += tab[(v >> 6) & 63];
  }
  return out;
}

std::string loadValueFile(const std::string& name, std::string (*make)(), bool* kept) {
  // *kept stays true when an existing value is read; only the write of a fresh value decides it.
  if (kept) *kept = true;
  std::string text;
  if (readFile(dataPath(name), &text)) {
    const char* ws = " \t\n\r\f\v";
    size_t b = text.find_first_not_of(ws);
    if (b != std::string::npos) {
      size_t e = text.find_last_not_of(ws);
      std::string v = text.substr(b, e - b + 1);
      // Shorter content, an all-blank file included, is replaced by a fresh value that overwrites
      // the file.
      if (v.size() >= 8) return v;
    }
  }
  std::string v = make();
  bool written = writeFileAtomic(dataPath(name), v, 0600);
  if (kept) *kept = written;
  return v;
}

namespace {

std::atomic<bool> gKeyKept{true};

std::string newKey() {
  char b[9];
  randomBytes(b, sizeof b);
  return base64url(std::string_view(b, sizeof b));
}

void sayWhyNotKept() {
  logLine("the device key can't be kept: %s can't be written, so phones must pair again after every start",
          gDataDir.c_str());
}

}  // namespace

std::string loadDeviceKey() {
  bool kept = true;
  std::string k = loadValueFile(".kivo_key", newKey, &kept);
  gKeyKept = kept;
  if (!kept) sayWhyNotKept();
  return k;
}

std::string renewDeviceKey(bool* kept) {
  std::string k = newKey();
  *kept = writeFileAtomic(dataPath(".kivo_key"), k, 0600);
  gKeyKept = *kept;
  if (!*kept) sayWhyNotKept();
  return k;
}

bool deviceKeyKept() { return gKeyKept; }

std::string loadID() {
  return loadValueFile(".kivo_id", [] { return randHex(6); });
}

}  // namespace kivo
