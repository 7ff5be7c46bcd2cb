// HTTP's optional white space (RFC 9110: spaces and tabs) around the parts of a header value.
// Not Unicode white space: platform/utf8's trimSpace is for text people typed.
#pragma once

#include <string_view>

namespace kivo {

inline std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace kivo
