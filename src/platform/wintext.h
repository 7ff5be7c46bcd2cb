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

// The full path of a helper program named bare ("netsh", "explorer.exe"): Windows' own folders only,
// since a bare name is searched first in the folder of the program that starts it (Downloads, for
// a Kivo.exe run from there) and then in the working folder, where any file of that name would run
// instead. explorer.exe lives in the Windows folder, every other helper in System32. A name that
// already carries a folder stays as it is.
std::string helperPath(std::string_view name, std::string_view systemDir, std::string_view windowsDir);

// One argument as the standard parser (CommandLineToArgvW, the C runtime's) reads it back.
std::string quoteArg(std::string_view arg);
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace kivo
