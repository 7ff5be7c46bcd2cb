// Content types of served files: by the name's extension, else by the first bytes.
#pragma once

#include <string>
#include <string_view>

// The type registered for the name's extension (the system's /etc/mime.types first, then a small
// built-in table), case-insensitive; text types carry "; charset=utf-8". Empty when unknown.
std::string typeByExtension(std::string_view name);
// The type of content that starts with these bytes (at most 512 are looked at).
std::string sniffType(std::string_view head);
// typeByExtension, else the sniffed type of the first 512 bytes of the open file fd.
std::string contentTypeFor(std::string_view name, int fd);

// Tests: read types from this file instead of /etc/mime.types (empty restores the default).
void setMimeTypesFile(const std::string& path);
