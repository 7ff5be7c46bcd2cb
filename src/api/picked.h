// What the pickers hand back: the native dialog's UTF-16 buffer and the helper dialogs' output.
#pragma once

#include "platform/utf8.h"

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The paths of a multi-select dialog buffer: zero-terminated strings ending at an empty one (or at
// the end of the buffer, an unterminated tail dropped). One string is a full path; two or more are
// a folder and the names chosen in it, returned joined in buffer order.
std::vector<std::string> splitPicked(std::u16string_view buf);

// A helper dialog's output of chosen files: carriage returns deleted, one path per line, each
// trimmed, empty lines left out.
std::vector<std::string> pickedLines(std::string_view out);
// A folder dialog's output: the trimmed text as the only path, or nothing.
std::vector<std::string> pickedFolder(std::string_view out);

}  // namespace kivo
