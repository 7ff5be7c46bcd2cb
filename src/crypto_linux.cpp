/*
 * Supplies OpenSSL random bytes and an incremental SHA-256 whose digest context sits in a heap
 * state freed by sha256Free. A hash is started with sha256Begin, fed any number of times with
 * sha256Add, and finished once with sha256Hex.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

struct sha256State {
  EVP_MD_CTX* ctx;
};

void sha256Free::operator()(sha256State* s) const {
  EVP_MD_CTX_free(s->ctx);
  delete s;
}

void randomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // RAND_bytes counts in int
  constexpr size_t kMost = 1 << 30;
  while (n > 0) {
    size_t part = n < kMost ? n : kMost;
    if (RAND_bytes(p, static_cast<int>(part)) != 1) throw std::runtime_error("no random bytes");
    p += part;
    n -= part;
  }
}

sha256Hash sha256Begin() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("no SHA-256");
  }
  return sha256Hash(new sha256State{ctx});
}

void sha256Add(sha256Hash& h, std::string_view bytes) { EVP_DigestUpdate(h->ctx, bytes.data(), bytes.size()); }

std::string sha256Hex(sha256Hash& h) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(h->ctx, md, &len);
  // The digest comes out as lowercase hex, two characters per byte, 64 for SHA-256.
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}
