#include "platform/crypto.h"

#include "platform/linux/libload.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace kivo {

// libcrypto is loaded on first use (only an update's download is hashed): linked in, it costs
// every start the mapping and relocation of one of the largest libraries on the system.
namespace {

struct cryptoLib {
  EVP_MD_CTX* (*ctxNew)() = nullptr;
  void (*ctxFree)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
};

bool bindCrypto(void* h, cryptoLib& lib) {
  return bindFunction(h, "EVP_MD_CTX_new", &lib.ctxNew) && bindFunction(h, "EVP_MD_CTX_free", &lib.ctxFree) &&
         bindFunction(h, "EVP_sha256", &lib.sha256) && bindFunction(h, "EVP_DigestInit_ex", &lib.init) &&
         bindFunction(h, "EVP_DigestUpdate", &lib.update) && bindFunction(h, "EVP_DigestFinal_ex", &lib.final);
}

const cryptoLib* crypto() { return loadLibraryOnce("libcrypto.so.3", bindCrypto); }

}  // namespace

struct sha256State {
  const cryptoLib* lib;
  EVP_MD_CTX* ctx;
};

void sha256Free::operator()(sha256State* s) const {
  s->lib->ctxFree(s->ctx);
  delete s;
}

void randomBytes(void* out, size_t n) {
  // the kernel's generator, which the library would draw from as well
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t k = getrandom(p, n, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes");
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

sha256Hash sha256Begin() {
  const cryptoLib* lib = crypto();
  if (!lib) throw std::runtime_error("no SHA-256: libcrypto.so.3 cannot be loaded");
  EVP_MD_CTX* ctx = lib->ctxNew();
  if (!ctx || lib->init(ctx, lib->sha256(), nullptr) != 1) {
    if (ctx) lib->ctxFree(ctx);
    throw std::runtime_error("no SHA-256");
  }
  return sha256Hash(new sha256State{lib, ctx});
}

void sha256Add(sha256Hash& h, std::string_view bytes) { h->lib->update(h->ctx, bytes.data(), bytes.size()); }

std::string sha256Hex(sha256Hash& h) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  h->lib->final(h->ctx, md, &len);
  return lowerHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace kivo
