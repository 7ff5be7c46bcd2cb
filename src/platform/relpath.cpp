/*
 * Path checks shared by both platforms. One splits a relative path into names, one tests whether a
 * path lies inside a folder character by character, and one judges each step of a walk that opens
 * parts without following links.
 */
#include "platform/relpath.h"

namespace kivo {

bool relativeParts(std::string_view rel, std::string_view alsoSeparators, std::vector<std::string>* parts) {
  parts->clear();
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    // A trailing slash ends the loop without an empty part, so "a/" gives ["a"], while "/a" and
    // "a//b" fail on their empty part.
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == "." || part == ".." || part.find_first_of(alsoSeparators) != std::string_view::npos) {
      parts->clear();
      return false;
    }
    parts->emplace_back(part);
  }
  return true;
}

bool pathWithin(std::string_view path, std::string_view folder, char sep, bool caseless) {
  while (folder.size() > 1 && folder.back() == sep) folder.remove_suffix(1);
  if (path.size() < folder.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < folder.size(); ++i) {
    char a = path[i], b = folder[i];
    if (caseless ? lower(a) != lower(b) : a != b) return false;
  }
  // The match must end on a boundary. "/srv/a" lies within "/srv" but "/srvx" does not, and a root
  // folder ending in sep matches any path below it.
  return path.size() == folder.size() || folder.back() == sep || path[folder.size()] == sep;
}

partVerdict judgePart(bool isReparsePoint, bool isFirst, bool firstLinkInside, bool isLast, bool isDirectory) {
  if (isReparsePoint) return isFirst && firstLinkInside ? partVerdict::checkTarget : partVerdict::refuse;
  // every part but the last is a folder to go through; the last is the file
  if (isLast ? isDirectory : !isDirectory) return partVerdict::refuse;
  return partVerdict::enter;
}

}  // namespace kivo
