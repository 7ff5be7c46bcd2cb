/*
 * Wraps Windows CNG for random bytes and a streaming SHA-256. The SHA-256 provider is opened once
 * and cached. sha256Begin makes a state holding the hash handle and the object buffer that handle
 * works in. Calls go sha256Begin, then sha256Add any number of times, then sha256Hex; sha256Free
 * destroys the handle before deleting the state.
 */
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

namespace kivo {

struct sha256State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Given to BCryptCreateHash as the hash's working memory, so it lives as long as the handle
  // does.
  std::vector<unsigned char> object;
};

namespace {

// The provider is opened once and kept: opening it is the costly part.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    // A failed open leaves the cached handle null, so every later sha256Begin throws.
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return a = nullptr;
    return a;
  }();
  return alg;
}

}  // namespace

void sha256Free::operator()(sha256State* s) const {
  if (s->hash) BCryptDestroyHash(s->hash);
  delete s;
}

void randomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // Caps each call so its count fits a ULONG: 3 GiB goes as three 1 GiB parts.
  constexpr size_t kMost = 1 << 30;
  while (n > 0) {
    size_t part = n < kMost ? n : kMost;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, static_cast<ULONG>(part), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("no random bytes");
    p += part;
    n -= part;
  }
}

sha256Hash sha256Begin() {
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (!alg) throw std::runtime_error("no SHA-256");
  DWORD size = 0, got = 0;
  if (!BCRYPT_SUCCESS(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0)))
    throw std::runtime_error("no SHA-256");
  sha256Hash h(new sha256State);
  h->object.resize(size);
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &h->hash, h->object.data(), size, nullptr, 0, 0))) {
    // Cleared so sha256Free skips BCryptDestroyHash on a handle never made.
    h->hash = nullptr;
    throw std::runtime_error("no SHA-256");
  }
  return h;
}

void sha256Add(sha256Hash& h, std::string_view bytes) {
  constexpr size_t kMost = 1 << 30;
  while (!bytes.empty()) {
    size_t part = bytes.size() < kMost ? bytes.size() : kMost;
    BCryptHashData(h->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(part), 0);
    bytes.remove_prefix(part);
  }
}

std::string sha256Hex(sha256Hash& h) {
  // 32 bytes, the SHA-256 digest, giving 64 hex characters.
  unsigned char md[32];
  BCryptFinishHash(h->hash, md, sizeof md, 0);
  return lowerHex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace kivo
