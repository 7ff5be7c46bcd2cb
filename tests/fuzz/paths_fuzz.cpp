// Download paths from phones: whatever the bytes, a path resolves only to a file inside a shared
// item or the data folder.
#include "fuzzutil.h"
#include "api/paths.h"
#include "stores/shared.h"
#include "base/resets.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kivo;

namespace fs = std::filesystem;

namespace {

std::string sharedRoot;

// resetProcessState runs before addShared, so the shares table holds only the shared folder and
// its b.txt. The .kivo_key dot-file in the data folder is what no input may ever reach.
void setUp() {
  std::string dir = fuzzDataDir();
  sharedRoot = dir + "-shared";
  fs::create_directories(sharedRoot + "/sub");
  fs::create_directories(dir + "/box");
  std::ofstream(sharedRoot + "/sub/a.txt") << "a";
  std::ofstream(sharedRoot + "/b.txt") << "b";
  std::ofstream(dir + "/box/c.txt") << "c";
  std::ofstream(dir + "/d.txt") << "d";
  std::ofstream(dir + "/.kivo_key") << "secret-key";
  resetProcessState();
  addShared({sharedRoot, sharedRoot + "/b.txt"});
}

// Both sides are canonicalised first, so ".." segments and links are resolved before comparing.
// The root itself gives "." and counts as inside.
bool inside(const fs::path& p, const fs::path& root) {
  auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(root));
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs setUp once per process, on the first input.
  static const bool ready = (setUp(), true);
  (void)ready;
  std::string_view in = asText(data, size);
  std::string full;
  if (resolvePath(in, &full)) {
    if (!inside(full, gDataDir) && !inside(full, sharedRoot)) std::abort();
    // A resolved file never has a dot-name, which keeps .kivo_key and the other dot-files out of
    // reach.
    if (fs::path(full).filename().string().starts_with(".")) std::abort();
  }
  std::string root;
  bool isDir = false;
  // The shared folder's root itself is an allowed folder root, besides anything inside the two
  // roots.
  if (folderRoot(in, &root, &isDir) && !inside(root, gDataDir) && !inside(root, sharedRoot) &&
      fs::weakly_canonical(root) != fs::weakly_canonical(sharedRoot))
    std::abort();
  return 0;
}
