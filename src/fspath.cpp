/*
 * Converts between UTF-8 byte strings and filesystem paths, returning paths as generic
 * forward-slash UTF-8 text.
 */
#include "fspath.h"

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fsText(const std::filesystem::path& p) {
  std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}
