// Content types of served files and answers: by the name's extension, else by the first bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// How many first bytes the sniffer looks at.
inline constexpr size_t kSniffBytes = 512;

// The type registered for the name's extension (the system's /etc/mime.types first, then a small
// built-in table), case-insensitive; text types carry "; charset=utf-8". Empty when unknown.
std::string typeByExtension(std::string_view name);
// The type of content that starts with these bytes, by the signatures browsers trust; text when
// nothing matches and no byte is one text never holds, else application/octet-stream. Empty
// content is text. The same answer for a served file and for an answer that stated no type.
std::string sniffType(std::string_view head);
// typeByExtension, else the sniffed type of head (the file's first kSniffBytes bytes).
std::string contentTypeFor(std::string_view name, std::string_view head);

// Tests: read types from this file instead of /etc/mime.types (empty restores the default).
void setMimeTypesFile(const std::string& path);

}  // namespace kivo
