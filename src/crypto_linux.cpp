#include "crypto.h"

#include <openssl/rand.h>

#include <stdexcept>

void randomBytes(void* out, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
}
