#include "platform/shellverb.h"

#include <string_view>

namespace kivo {

std::string verbClassText() {
  std::string text = interfaceText(kVerbClassId);
  text.insert(text.begin(), '{');
  text.push_back('}');
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

namespace {

bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string withoutLongPrefix(const std::string& path) {
  if (path.rfind("\\\\?\\", 0) != 0) return path;
  std::string_view rest = std::string_view(path).substr(4);
  if (rest.size() > 4 && sameLetters(std::string(rest.substr(0, 4)), "UNC\\")) {
    std::string share(2, '\\');
    share.append(rest.substr(4));
    return share;
  }
  return std::string(rest);
}

}  // namespace

bool isEmbeddingStart(const std::vector<std::string>& args) {
  return args.size() == 1 && (sameLetters(args[0], "-Embedding") || sameLetters(args[0], "/Embedding"));
}

std::vector<std::string> selectionArguments(const std::vector<std::string>& dropped) {
  std::vector<std::string> out;
  for (const std::string& given : dropped) {
    std::string path = withoutLongPrefix(given);
    if (path.empty()) continue;
    bool seen = false;
    for (const std::string& had : out) seen = seen || sameLetters(had, path);
    if (!seen) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace kivo
