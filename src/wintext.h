// Texts handed to Windows: UTF-16 with a terminating zero unit, and command lines that the started
// program's own parser splits back into exactly the arguments we meant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Bytes that are not UTF-8 become U+FFFD, so a bad name can never cut the text short.
std::u16string utf16(std::string_view utf8);

// One argument as the standard parser (CommandLineToArgvW, the C runtime's) reads it back.
std::string quoteArg(std::string_view arg);
std::string commandLine(const std::vector<std::string>& argv);
