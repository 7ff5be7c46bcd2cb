// Texts handed to Windows: UTF-16 (utf8.h), and command lines that the started
// program's own parser splits back into exactly the arguments we meant.
#pragma once

#include "utf8.h"

#include <string>
#include <string_view>
#include <vector>


// One argument as the standard parser (CommandLineToArgvW, the C runtime's) reads it back.
std::string quoteArg(std::string_view arg);
std::string commandLine(const std::vector<std::string>& argv);
