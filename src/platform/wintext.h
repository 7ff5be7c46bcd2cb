// Texts handed to Windows: UTF-16 (utf8.h), and command lines that the started
// program's own parser splits back into exactly the arguments we meant.
#pragma once

#include "platform/fspath.h"
#include "platform/utf8.h"

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The UTF-16 of a text in the type the wide Windows functions take.
inline std::wstring wide(std::string_view utf8) {
  std::u16string u = utf8ToUTF16(utf8);
  return std::wstring(u.begin(), u.end());
}
// What a wide Windows function gave back, as UTF-8.
inline std::string narrow(std::wstring_view utf16) {
  return utf16ToUTF8(std::u16string(utf16.begin(), utf16.end()));
}

// A path for the wide file functions, in the extended form once it is long (windowsPathForm).
inline std::wstring osPath(std::string_view utf8) { return wide(windowsPathForm(utf8)); }

// One argument as the standard parser (CommandLineToArgvW, the C runtime's) reads it back.
std::string quoteArg(std::string_view arg);
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace kivo
