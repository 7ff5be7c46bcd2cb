#include "platform/visible.h"

#include <string>

namespace kivo {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool shownToUsers(std::string_view name, bool systemHidden) {
  if (name.empty() || name.front() == '.' || systemHidden) return false;
  return !sameLetters(name, "desktop.ini") && !sameLetters(name, "thumbs.db");
}

bool hiddenOnCreation(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !name.empty() && name.front() == '.';
}

}  // namespace kivo
