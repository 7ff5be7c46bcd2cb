// The system's cryptographic primitives: random bytes and SHA-256. One twin per platform.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kivo {

// Fills n bytes; throws std::runtime_error when the source fails (nothing may go on without it).
void randomBytes(void* out, size_t n);

// A SHA-256 in progress, fed piece by piece so that a download is hashed while it streams.
struct sha256State;
struct sha256Free {
  void operator()(sha256State* s) const;
};
using sha256Hash = std::unique_ptr<sha256State, sha256Free>;

// Throws std::runtime_error when the system has no SHA-256.
sha256Hash sha256Begin();
void sha256Add(sha256Hash& h, std::string_view bytes);
// The digest of everything added, as 64 lowercase hexadecimal digits; h is spent afterwards.
std::string sha256Hex(sha256Hash& h);

// Each byte as two lowercase hexadecimal digits, as digests and random tokens are written
// (shared by the twins and the callers).
std::string lowerHex(std::string_view bytes);

}  // namespace kivo
