#include "stores/coverage.h"

namespace kivo {

int64_t coverage::add(int64_t off, int64_t len) {
  if (len <= 0) return 0;
  int64_t from = off, to = off + len;
  // the first span that ends at or after from: everything before it stays apart
  auto it = spans.upper_bound(from);
  if (it != spans.begin() && std::prev(it)->second >= from) --it;
  int64_t before = total;
  while (it != spans.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    total -= it->second - it->first;
    it = spans.erase(it);
  }
  spans.emplace(from, to);
  total += to - from;
  return total - before;
}

bool coverage::roomFor(int64_t off, int64_t len) const {
  if (len <= 0 || spans.size() < kMaxSpans) return true;
  // joins an existing span when one starts at or before its end and ends at or after its start
  auto it = spans.upper_bound(off + len);
  return it != spans.begin() && std::prev(it)->second >= off;
}

bool coverage::whole(int64_t size) const {
  if (size <= 0) return true;
  return !spans.empty() && spans.begin()->first <= 0 && spans.begin()->second >= size;
}

int64_t coverage::end() const { return spans.empty() ? 0 : spans.rbegin()->second; }

std::vector<std::pair<int64_t, int64_t>> coverage::gaps(int64_t size) const {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t at = 0;
  for (auto const& [from, to] : spans) {
    if (from >= size) break;
    if (from > at) out.emplace_back(at, from);
    at = std::max(at, to);
  }
  if (at < size) out.emplace_back(at, size);
  return out;
}

std::vector<std::pair<int64_t, int64_t>> coverage::list() const {
  return std::vector<std::pair<int64_t, int64_t>>(spans.begin(), spans.end());
}

}  // namespace kivo
