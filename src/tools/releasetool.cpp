// What a release is published with, written by the program's own code so that the program reads
// back exactly what was published:
//   kivo-release feed OUT VERSION BASE-URL NOTES KIND=FILE...   the feed offering each FILE,
//                                                                downloaded from BASE-URL
//   kivo-release sendto EXE OUT                                  the send-to desktop entry of EXE
#include "platform/crypto.h"
#include "api/feed.h"
#include "api/sendto.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kivo {

namespace {

bool writeOut(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) std::perror(path.c_str());
  return ok;
}

bool describe(const std::string& path, releaseFile* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::perror(path.c_str());
    return false;
  }
  sha256Hash sha = sha256Begin();
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    sha256Add(sha, std::string_view(buf.data(), static_cast<size_t>(n)));
    size += n;
  }
  if (in.bad()) {
    std::fprintf(stderr, "%s: read failed\n", path.c_str());
    return false;
  }
  out->sha256 = sha256Hex(sha);
  out->size = size;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: kivo-release feed OUT VERSION BASE-URL NOTES KIND=FILE...\n"
               "       kivo-release sendto EXE OUT\n");
  return 2;
}

}  // namespace

}  // namespace kivo

int main(int argc, char** argv) {
  using namespace kivo;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "sendto") {
    std::string entry = desktopEntry(a[1]);
    if (entry.empty()) {
      std::fprintf(stderr, "kivo-release: %s cannot be written in a desktop entry\n", a[1].c_str());
      return 1;
    }
    return writeOut(a[2], entry) ? 0 : 1;
  }
  if (a.size() < 6 || a[0] != "feed") return usage();
  std::vector<releaseFile> files;
  for (size_t i = 5; i < a.size(); ++i) {
    size_t eq = a[i].find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == a[i].size()) return usage();
    releaseFile f;
    f.kind = a[i].substr(0, eq);
    std::string path = a[i].substr(eq + 1);
    if (!describe(path, &f)) return 1;
    size_t slash = path.find_last_of("/\\");
    f.url = releaseURL(a[3], slash == std::string::npos ? path : path.substr(slash + 1));
    files.push_back(std::move(f));
  }
  return writeOut(a[1], releaseFeed(a[2], a[4], files)) ? 0 : 1;
}
