// Names from clients: whatever the bytes, a saved name is never empty, never starts with ".",
// holds no separator or control character, and a folder path stays below the data folder.
#include "fuzzutil.h"
#include "base/names.h"
#include "api/paths.h"
#include "platform/utf8.h"

#include <cstdlib>

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = asText(data, size);
  std::string name = safeName(in);
  if (name.empty() || name[0] == '.' || !isValidUTF8(name)) std::abort();
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\') std::abort();
  std::string dir = safeDir(in);
  if (!dir.empty()) {
    if (dir[0] == '/' || !isValidUTF8(dir)) std::abort();
    size_t start = 0;
    for (;;) {
      size_t slash = dir.find('/', start);
      std::string_view part = std::string_view(dir).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (part.empty() || part[0] == '.') std::abort();
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  (void)trimSpace(in);
  return 0;
}
