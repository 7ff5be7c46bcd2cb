#include "api/zip_crc.h"

#include <zlib.h>

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KIVO_CRC_FOLDS 1
#endif

namespace kivo {

uint32_t zipCrcPortable(uint32_t crc, const void* p, size_t n) {
  // zlib takes at most 4 GiB a call
  auto* b = static_cast<const Bytef*>(p);
  uLong c = crc;
  while (n > 0) {
    auto k = static_cast<uInt>(n > (size_t{1} << 30) ? (size_t{1} << 30) : n);
    c = crc32(c, b, k);
    b += k;
    n -= k;
  }
  return static_cast<uint32_t>(c);
}

#ifdef KIVO_CRC_FOLDS

namespace {

// x^e mod P for the CRC's polynomial (0x04C11DB7, bit i the coefficient of x^i), bit-reversed
// into 64 bits (the coefficient of x^i at bit 63 - i), the order in which the bytes' bits sit in
// a register loaded from memory.
constexpr uint64_t foldConstant(int e) {
  uint32_t r = 1;
  for (int i = 0; i < e; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  uint64_t out = 0;
  for (int i = 0; i < 32; ++i)
    if (r & (uint32_t{1} << i)) out |= uint64_t{1} << (63 - i);
  return out;
}

// A 128-bit block V = H x^64 + L (H in the low quadword, both reflected) moved d bits further
// down the message is V x^d = H x^(64+d) + L x^d, which mod P has fewer than 128 bits once each
// half is multiplied by its power of x reduced mod P. A reflected carry-less product stands one
// power of x higher than the true one, hence the one less in each exponent.
struct foldBy {
  uint64_t high, low;
};
constexpr foldBy foldFor(int d) { return {foldConstant(64 + d - 1), foldConstant(d - 1)}; }
constexpr foldBy k512 = foldFor(512), k384 = foldFor(384), k256 = foldFor(256), k128 = foldFor(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i v, foldBy k) {
  __m128i c = _mm_set_epi64x(static_cast<long long>(k.low), static_cast<long long>(k.high));
  return _mm_xor_si128(_mm_clmulepi64_si128(v, c, 0x00), _mm_clmulepi64_si128(v, c, 0x11));
}

__attribute__((target("pclmul,sse2"))) uint32_t crcFolded(uint32_t crc, const unsigned char* p, size_t n) {
  auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  // the running CRC (inverted, as the table walk keeps it) joins the message's first four bytes
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, k384), fold(x1, k256)), _mm_xor_si128(fold(x2, k128), x3));
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, k128), load(p));
  // what is left is 16 bytes congruent to everything read so far, then the tail: the table walk
  // from a zero register finishes them
  unsigned char rest[32];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  std::memcpy(rest + 16, p, n);
  return zipCrcPortable(0xFFFFFFFFu, rest, 16 + n);
}

// The processor's own flags (CPUID) decide, whatever the system: 64-bit Windows, like Linux, keeps
// the SSE registers across thread switches, so the folding is the same there (its test runs in the
// Windows suite too).
bool cpuFolds() {
  static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return folds;
}

}  // namespace

bool zipCrcFolds() { return cpuFolds(); }

uint32_t zipCrc(uint32_t crc, const void* p, size_t n) {
  if (n < 64 || !cpuFolds()) return zipCrcPortable(crc, p, n);
  return crcFolded(crc, static_cast<const unsigned char*>(p), n);
}

#else

bool zipCrcFolds() { return false; }
uint32_t zipCrc(uint32_t crc, const void* p, size_t n) { return zipCrcPortable(crc, p, n); }

#endif

}  // namespace kivo
