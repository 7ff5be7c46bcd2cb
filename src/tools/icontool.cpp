// Writes the program's icon: as a Windows icon file for the resources of a Windows build, or as
// one PNG image of a given size for a Linux desktop's icon theme.
//   kivo-icon OUT.ico
//   kivo-icon OUT.png SIZE
#include "base/icon.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo {

}  // namespace kivo

int main(int argc, char** argv) {
  using namespace kivo;
  std::string out = argc >= 2 ? argv[1] : "";
  bool png = out.size() > 4 && out.compare(out.size() - 4, 4, ".png") == 0;
  int size = png && argc == 3 ? std::atoi(argv[2]) : 0;
  if (png ? size < 1 || size > 1024 : argc != 2) {
    std::fprintf(stderr, "usage: kivo-icon OUT.ico | kivo-icon OUT.png SIZE (1 to 1024)\n");
    return 2;
  }
  std::string data = png ? iconPNG(size) : iconFile({16, 24, 32, 48, 64, 256});
  std::FILE* f = std::fopen(argv[1], "wb");
  if (data.empty() || !f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
