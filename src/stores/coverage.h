// Which bytes of a file have arrived, as merged spans: a chunk that overlaps or repeats another
// adds only what is new, so a file is whole exactly when its spans cover it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace kivo {

struct coverage {
  // A span that neither touches nor overlaps another costs an entry; a client that scatters
  // single bytes is refused before it can grow the map past this.
  static constexpr size_t kMaxSpans = 1 << 16;

  // Adds [off, off + len); the bytes that were not covered before.
  int64_t add(int64_t off, int64_t len);
  // Whether add(off, len) would keep within kMaxSpans.
  bool roomFor(int64_t off, int64_t len) const;
  int64_t covered() const { return total; }
  // Whether every byte of [0, size) is covered.
  bool whole(int64_t size) const;
  // One past the last covered byte, 0 when nothing is.
  int64_t end() const;
  // The gaps in [0, size), ascending.
  std::vector<std::pair<int64_t, int64_t>> gaps(int64_t size) const;
  // The spans as [start, end) pairs, ascending.
  std::vector<std::pair<int64_t, int64_t>> list() const;

 private:
  std::map<int64_t, int64_t> spans;  // start -> end; disjoint and never adjacent
  int64_t total = 0;
};

}  // namespace kivo
