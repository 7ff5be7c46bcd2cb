// The program's paths (UTF-8 text with "/" separators) as std::filesystem paths and back. A path
// made from a plain std::string is read in the system's narrow code page on Windows, which loses
// every letter outside it; these go through UTF-8 on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo {

std::filesystem::path fsPath(std::string_view utf8);
// The path's text in UTF-8 with "/" separators.
std::string fsText(const std::filesystem::path& p);

// The path with every "\" read as a separator and written "/", as the program writes paths: how
// a path from Windows or from a phone is taken in.
std::string slashed(std::string path);
// The path with every "/" written "\", the only separator Explorer and the web runtime's folders read.
std::string backslashed(std::string path);

}  // namespace kivo
