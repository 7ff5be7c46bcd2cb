/*
 * Checks each part of a relative path for a leading dot.
 */
#include "platform/watch.h"

namespace kivo {

bool visibleChange(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    // Empty parts, as in "a//b" or an empty rel, never reject.
    if (end > start && rel[start] == '.') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace kivo
