/*
 * Turns picker output into lists of paths. The inputs are a native multi-select buffer of UTF-16
 * strings, newline-separated helper output, or a single folder line.
 */
#include "api/picked.h"

#include "platform/utf8.h"

namespace kivo {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string joinPicked(const std::string& folder, const std::string& name) {
  // the folder's own separator, so both "C:\dir" and "/home/dir" come out whole
  char sep = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos ? '\\' : '/';
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + sep + name;
}

}  // namespace

std::vector<std::string> splitPicked(std::u16string_view buf) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != 0) continue;
    // An empty string, meaning two NULs in a row, ends the list.
    if (i == start) break;
    parts.push_back(utf16ToUTF8(buf.substr(start, i - start)));
    start = i + 1;
  }
  // For example, "C:\dir\0a\0b\0\0" gives "C:\dir\a" and "C:\dir\b", while a single string is
  // returned as it is.
  if (parts.size() < 2) return parts;
  std::vector<std::string> paths;
  for (size_t i = 1; i < parts.size(); ++i) paths.push_back(joinPicked(parts[0], parts[i]));
  return paths;
}

std::vector<std::string> pickedLines(std::string_view out) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Using "<=" lets a last line without a newline count. Input ending in "\n" makes one final
  // empty pass that adds nothing.
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string line;
    for (char c : out.substr(start, end - start))
      if (c != '\r') line += c;
    std::string_view t = trim(line);
    if (!t.empty()) lines.emplace_back(t);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> pickedFolder(std::string_view out) {
  std::string_view t = trim(out);
  if (t.empty()) return {};
  return {std::string(t)};
}

}  // namespace kivo
