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

// A Windows path in the form its file functions take past 260 characters: "\\?\C:\dir\file" for a
// drive path, "\\?\UNC\server\share\dir" for a network one. That form reaches the file system
// as it is, without Windows' own clean-up, so the path is cleaned here: "/" becomes "\", empty and
// "." components go, ".." takes the one before it (never the drive or the share). A path that
// cannot take the form (relative, "C:dir", "\dir" without a drive) or already has it ("\\?\",
// "\\.\") only has its separators turned.
std::string extendedPath(std::string_view path);
// What the wide file functions get: paths long enough to fail in the classic form (directories
// fail from MAX_PATH - 12 = 248 UTF-16 units) take the extended form, shorter ones stay as they
// are, so Windows keeps reading them as the user's programs do (long paths work whether or not
// the system's long-path setting is on).
std::string windowsPathForm(std::string_view path);

}  // namespace kivo
