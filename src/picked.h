// What the pickers hand back: the native dialog's UTF-16 buffer and the helper dialogs' output,
// and the UTF-16 conversions of the Windows texts (dialogs and clipboard).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The paths of a multi-select dialog buffer: zero-terminated strings ending at an empty one (or at
// the end of the buffer, an unterminated tail dropped). One string is a full path; two or more are
// a folder and the names chosen in it, returned joined in buffer order.
std::vector<std::string> splitPicked(std::u16string_view buf);

// UTF-16 to UTF-8, surrogate pairs combined, an unpaired surrogate becoming U+FFFD.
std::string utf16ToUTF8(std::u16string_view s);
// UTF-8 to UTF-16, every byte that is not part of a valid sequence becoming U+FFFD.
std::u16string utf8ToUTF16(std::string_view s);
// The text with every invalid UTF-8 byte replaced by U+FFFD.
std::string validUTF8(std::string_view s);

// A helper dialog's output of chosen files: carriage returns deleted, one path per line, each
// trimmed, empty lines left out.
std::vector<std::string> pickedLines(std::string_view out);
// A folder dialog's output: the trimmed text as the only path, or nothing.
std::vector<std::string> pickedFolder(std::string_view out);
