// Names that arrive from phones, made safe for the data folder, and free paths for them.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// One file or folder name: never empty, no forbidden character, no leading ".", no trailing "."
// or blank, never a reserved device name, at most 200 code points.
std::string safeName(std::string_view name);
// path when nothing exists there, else the first free "stem (n)ext". Empty when no free name
// turns up within a bound (the status query keeps failing).
std::string freePath(const std::string& path);
// The extension of the last component: from its last "." to the end, or empty.
std::string_view extensionOf(std::string_view path);

}  // namespace kivo
