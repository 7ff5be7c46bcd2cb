/*
 * Converts the program's UTF-8, slash-separated paths to std::filesystem paths and Windows forms.
 * extendedPath picks a prefix from how the path starts (already extended, a drive, or a server and
 * share) and lets cleanedUnder normalise what follows. windowsPathForm counts UTF-16 units and
 * calls extendedPath only for long paths.
 */
#include "platform/fspath.h"

#include <vector>

namespace kivo {

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fsText(const std::filesystem::path& p) {
  std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

std::string slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// prefix followed by the cleaned components of rest.
std::string cleanedUnder(std::string prefix, std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running to i == rest.size() also handles the last part; a trailing separator gives an empty
  // part, which is dropped.
  while (i <= rest.size()) {
    size_t end = i;
    while (end < rest.size() && !isSep(rest[end])) ++end;
    std::string_view part = rest.substr(i, end - i);
    if (part == "..") {
      // A ".." with nothing left to drop is discarded, so cleaning never climbs above prefix:
      // "a/./b/../../../c" yields "c".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) prefix += '\\';
    prefix += parts[k];
  }
  return prefix;
}

}  // namespace

std::string extendedPath(std::string_view path) {
  if (path.size() >= 4 && isSep(path[0]) && isSep(path[1]) && (path[2] == '?' || path[2] == '.') && isSep(path[3]))
    return backslashed(std::string(path));
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSep(path[2]))
    return cleanedUnder(std::string("\\\\?\\") + path[0] + ":\\", path.substr(3));
  if (path.size() >= 3 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2])) {
    // \\server\share: both stay whatever ".." follows
    size_t server = path.find_first_of("/\\", 2);
    // With no separator after the server name, as in "//srv", there is no share, so only the
    // separators turn.
    if (server == std::string_view::npos || server == 2) return backslashed(std::string(path));
    size_t share = path.find_first_of("/\\", server + 1);
    std::string_view shareName = path.substr(server + 1, share == std::string_view::npos ? std::string_view::npos : share - server - 1);
    // An empty share, as in "//srv//x", or a dot name cannot form the prefix.
    if (shareName.empty() || shareName == "." || shareName == "..") return backslashed(std::string(path));
    std::string prefix = "\\\\?\\UNC\\" + std::string(path.substr(2, server - 2)) + "\\" + std::string(shareName);
    if (share == std::string_view::npos) return prefix;
    // "//srv/share/a/../b" becomes "\\?\UNC\srv\share\b".
    return cleanedUnder(prefix + "\\", path.substr(share + 1));
  }
  return backslashed(std::string(path));
}

std::string windowsPathForm(std::string_view path) {
  // the UTF-16 length: one unit for each byte that starts a character, two for four-byte ones
  size_t units = 0;
  // Continuation bytes count nothing and four-byte characters count two, a surrogate pair: "é" is
  // one unit, a four-byte emoji two.
  for (unsigned char c : path) units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
  if (units < 248) return backslashed(std::string(path));
  return extendedPath(path);
}

std::string backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace kivo
