/*
 * Judges entries by their names alone: a leading dot, or Explorer's own files, keep an entry from
 * users.
 */
#include "platform/visible.h"

#include "platform/utf8.h"

#include <string>

namespace kivo {

bool shownToUsers(std::string_view name, bool systemHidden) {
  if (name.empty() || name.front() == '.' || systemHidden) return false;
  return !equalsIgnoringASCIICase(name, "desktop.ini") && !equalsIgnoringASCIICase(name, "thumbs.db");
}

bool hiddenOnCreation(std::string_view path) {
  // Either separator ends the folder part.
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !name.empty() && name.front() == '.';
}

}  // namespace kivo
