#include "api/feed.h"

#include "base/jsonfile.h"

namespace kivo {

std::string releaseFeed(std::string_view version, std::string_view notes, const std::vector<releaseFile>& files) {
  ojson o;
  o["version"] = std::string(version);
  o["notes"] = std::string(notes);
  for (auto const& f : files) {
    o[f.kind] = f.url;
    o[f.kind + "Sha256"] = f.sha256;
    o[f.kind + "Size"] = f.size;
  }
  return jsonText(o, 2) + "\n";
}

std::string releaseURL(std::string_view base, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // a release file's name is one path segment: a "/" in it must not open a folder
  return std::string(base) + '/' + percentEncode(name);
}

}  // namespace kivo
