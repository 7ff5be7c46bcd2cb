// UTF-8 checks and the UTF-16 conversions of texts that cross to other programs. Every byte that
// is not part of a valid sequence becomes U+FFFD, so bad input can never cut a text short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// Decodes the code point at s[i] and advances i; an invalid byte gives U+FFFD and advances by one.
char32_t nextUTF8(std::string_view s, size_t& i);
void putUTF8(std::string& out, char32_t c);

bool isValidUTF8(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string validUTF8(std::string_view s);
// UTF-8 to UTF-16, surrogate pairs for code points past U+FFFF.
std::u16string utf8ToUTF16(std::string_view s);
// UTF-16 to UTF-8, surrogate pairs combined, an unpaired surrogate becoming U+FFFD.
std::string utf16ToUTF8(std::u16string_view s);
// Unicode white space removed from both ends; bytes that are not valid UTF-8 count as text.
std::string_view trimSpace(std::string_view s);
// Equal but for the case of ASCII letters: for names that systems and programs compare that way
// ("desktop.ini", netsh's "connected"); letters outside ASCII must match exactly.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

}  // namespace kivo
