// The name a phone's browser gets before its user names the phone: its model or system and its
// browser, read from the User-Agent header.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// "Pixel 8's Chrome", "iPhone Safari", "Android Firefox", "Linux Chrome"; "Phone (browser)" when
// the header says nothing we know.
std::string browserPhoneName(std::string_view userAgent);

}  // namespace kivo
