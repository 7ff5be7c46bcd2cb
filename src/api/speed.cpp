/*
 * Serves the speed test: a GET streams one 1 MiB random buffer the requested number of times with
 * the length announced up front, and a PUT reads the body to its end and reports how many bytes
 * came.
 */
#include "api/speed.h"

#include "platform/crypto.h"
#include "http/reply.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <string>

namespace kivo {

namespace {

std::once_flag drawn;
std::unique_ptr<unsigned char[]> buffer;  // written once under drawn, read-only afterwards

constexpr int64_t kDefaultMiB = 256;
constexpr int64_t kMaxMiB = 4096;

}  // namespace

std::string_view speedBuffer() {
  // call_once makes concurrent first downloads draw the buffer exactly once.
  std::call_once(drawn, [] {
    auto b = std::make_unique<unsigned char[]>(kSpeedBufferSize);
    randomBytes(b.get(), kSpeedBufferSize);
    buffer = std::move(b);
  });
  return {reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(kSpeedBufferSize)};
}

// Examples: "+12" gives 12, "0" or "5000" gives 256, "12x" gives 256 because the whole text must
// be a number.
int64_t speedMiB(std::string_view mb) {
  if (!mb.empty() && mb.front() == '+') mb.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(mb.data(), mb.data() + mb.size(), n);
  if (ec != std::errc() || end != mb.data() + mb.size()) n = 0;
  return n >= 1 && n <= kMaxMiB ? n : kDefaultMiB;
}

void handleSpeed(request& r, response& w) {
  if (r.method == "GET") {
    int64_t mib = speedMiB(query(r, "mb"));
    std::string_view buf = speedBuffer();
    setHeader(w, "Content-Type", "application/octet-stream");
    // Example: the default 256 announces 268435456 bytes.
    setHeader(w, "Content-Length", std::to_string(mib * kSpeedBufferSize));
    setHeader(w, "Cache-Control", "no-store");
    for (int64_t i = 0; i < mib; ++i)
      if (!writeBody(w, buf)) return;
    return;
  }
  if (r.method == "PUT") {
    auto copy = std::make_unique<char[]>(kSpeedBufferSize);
    int64_t total = 0;
    for (;;) {
      // Bytes are read into a scratch buffer and only counted, until readBody returns 0 or less.
      int64_t n = readBody(r, copy.get(), kSpeedBufferSize);
      if (n <= 0) break;
      total += n;
    }
    json v = json::object();
    v["bytes"] = total;
    return writeJSON(w, v);
  }
  httpError(w, 405, "GET or PUT");
}

}  // namespace kivo
