#include "platform/sockets.h"

#include <algorithm>

namespace kivo {

bool pollMillis(std::chrono::steady_clock::time_point deadline, int* ms) {
  *ms = -1;
  if (deadline == std::chrono::steady_clock::time_point{}) return true;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  *ms = static_cast<int>(std::min<long long>(left, 1 << 30));
  return true;
}

size_t dropSent(std::string_view* pieces, size_t count, size_t sent) {
  size_t first = 0;
  while (first < count && sent >= pieces[first].size()) sent -= pieces[first++].size();
  if (first < count) pieces[first].remove_prefix(sent);
  return first;
}

}  // namespace kivo
