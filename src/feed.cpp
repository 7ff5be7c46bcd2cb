/*
 * Builds the release feed as two-space-indented JSON, and builds release file URLs under a base
 * address.
 */
#include "feed.h"

#include "store.h"

std::string releaseFeed(std::string_view version, std::string_view notes, const std::vector<releaseFile>& files) {
  ojson o;
  o["version"] = std::string(version);
  o["notes"] = std::string(notes);
  // A file of kind "x" adds the keys "x", "xSha256" and "xSize". A later file of the same kind
  // overwrites an earlier one.
  for (auto const& f : files) {
    o[f.kind] = f.url;
    o[f.kind + "Sha256"] = f.sha256;
    o[f.kind + "Size"] = f.size;
  }
  return jsonText(o, 2) + "\n";
}

std::string releaseURL(std::string_view base, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += '/';
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
