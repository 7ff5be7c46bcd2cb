// The CRC-32 rates a zip's first download depends on: the folding one the program uses against
// zlib's table walk, over a buffer in the cache and one of 64 MiB, in bytes per second.
//   build/crc_bench
#include "api/zip_crc.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

using namespace kivo;

namespace {

const std::string& bytes(size_t n) {
  static std::string s;
  if (s.size() < n) {
    std::mt19937 rng(1);
    s.resize(n);
    for (auto& c : s) c = static_cast<char>(rng());
  }
  return s;
}

void folding(benchmark::State& st) {
  auto n = static_cast<size_t>(st.range(0));
  const std::string& b = bytes(n);
  for (auto _ : st) benchmark::DoNotOptimize(zipCrc(0, b.data(), n));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
  st.SetLabel(zipCrcFolds() ? "carry-less multiplication" : "no carry-less multiplication here: zlib's");
}

void zlibTable(benchmark::State& st) {
  auto n = static_cast<size_t>(st.range(0));
  const std::string& b = bytes(n);
  for (auto _ : st) benchmark::DoNotOptimize(zipCrcPortable(0, b.data(), n));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

}  // namespace

BENCHMARK(folding)->Arg(32 << 10)->Arg(64 << 20);
BENCHMARK(zlibTable)->Arg(32 << 10)->Arg(64 << 20);
