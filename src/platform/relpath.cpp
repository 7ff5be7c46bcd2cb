#include "platform/relpath.h"

namespace kivo {

bool relativeParts(std::string_view rel, std::string_view alsoSeparators, std::vector<std::string>* parts) {
  parts->clear();
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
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

}  // namespace kivo
