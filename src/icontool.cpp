// Writes the program's icon as a Windows icon file, for the resources of a Windows build:
//   kivo-icon OUT.ico
#include "icon.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kivo-icon OUT.ico\n");
    return 2;
  }
  std::string ico = iconFile({16, 24, 32, 48, 64, 256});
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
