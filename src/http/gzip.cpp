#include "http/gzip.h"

#include "http/ows.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kivo {

std::string gzipText(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: no compressor");
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  // the bound holds the whole stream, so one call finishes it
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: the stream did not end");
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The weight of one coding's parameters ("q=0.5"); 1 when none is given, 0 for one that does not
// read as a weight, so that a garbled entry never turns gzip on.
double weightOf(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trimOWS(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || std::tolower(static_cast<unsigned char>(p[0])) != 'q' || p[1] != '=') continue;
    std::string v(trimOWS(p.substr(2)));
    char* end = nullptr;
    double q = std::strtod(v.c_str(), &end);
    if (v.empty() || end != v.c_str() + v.size() || !(q >= 0) || q > 1) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool acceptsGzip(std::string_view value) {
  int named = -1;  // the weight of gzip when named: -1 not named, 0 refused, 1 allowed
  bool star = false;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trimOWS(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : weightOf(item.substr(semi + 1));
    if (sameLetters(coding, "gzip") || sameLetters(coding, "x-gzip")) {
      if (named != 0) named = q > 0 ? 1 : 0;
    } else if (coding == "*") {
      star = star || q > 0;
    }
  }
  return named == -1 ? star : named == 1;
}

}  // namespace kivo
