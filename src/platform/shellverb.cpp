#include "platform/shellverb.h"

#include "platform/utf8.h"

#include <string_view>

namespace kivo {

// The class id's text is wrapped in braces and its ASCII letters are uppercased, the form the
// registry uses.
std::string verbClassText() {
  std::string text = interfaceText(kVerbClassId);
  text.insert(text.begin(), '{');
  text.push_back('}');
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

namespace {

std::string withoutLongPrefix(const std::string& path) {
  // rfind with position 0 tests only for a prefix.
  if (path.rfind("\\\\?\\", 0) != 0) return path;
  std::string_view rest = std::string_view(path).substr(4);
  // The size check requires something after "UNC\".
  if (rest.size() > 4 && equalsIgnoringASCIICase(rest.substr(0, 4), "UNC\\")) {
    std::string share(2, '\\');
    share.append(rest.substr(4));
    return share;
  }
  return std::string(rest);
}

}  // namespace

bool isEmbeddingStart(const std::vector<std::string>& args) {
  return args.size() == 1 && (equalsIgnoringASCIICase(args[0], "-Embedding") || equalsIgnoringASCIICase(args[0], "/Embedding"));
}

std::vector<std::string> selectionArguments(const std::vector<std::string>& dropped) {
  std::vector<std::string> out;
  for (const std::string& given : dropped) {
    std::string path = withoutLongPrefix(given);
    if (path.empty()) continue;
    bool seen = false;
    // Prefixes are removed before comparing, so "\\?\C:\x" and "c:\X" count as one path, kept
    // where it first appeared.
    for (const std::string& had : out) seen = seen || equalsIgnoringASCIICase(had, path);
    if (!seen) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace kivo
