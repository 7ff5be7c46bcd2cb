// The program's icon, drawn in code so that no artwork file has to travel with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo {

// size x size pixels, rows top to bottom, 4 bytes each: red, green, blue, alpha (not premultiplied).
// Sizes below 1 give an empty picture.
std::vector<uint8_t> drawIcon(int size);

// The picture at one size as a PNG image, for the icon themes of Linux desktops.
std::string iconPNG(int size);

// A Windows icon file (.ico) holding the picture at each size as a PNG image, for the executable's
// icon resource.
std::string iconFile(const std::vector<int>& sizes);

}  // namespace kivo
