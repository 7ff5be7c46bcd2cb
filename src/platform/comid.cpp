/*
 * Compares and prints COM interface identifiers held as plain data. answersQuery builds on
 * sameInterface, and interfaceText writes the dashed 8-4-4-4-12 hex form.
 */
#include "platform/comid.h"

#include <cstdio>
#include <cstring>

namespace kivo {

bool sameInterface(const interfaceId& a, const interfaceId& b) {
  return a.d1 == b.d1 && a.d2 == b.d2 && a.d3 == b.d3 && std::memcmp(a.d4, b.d4, sizeof a.d4) == 0;
}

bool answersQuery(const interfaceId& asked, const interfaceId& own) {
  return sameInterface(asked, kIUnknownId) || sameInterface(asked, own);
}

std::string interfaceText(const interfaceId& id) {
  // The text is 36 characters, so 40 leaves room for the NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(id.d1),
                static_cast<unsigned>(id.d2), static_cast<unsigned>(id.d3), id.d4[0], id.d4[1], id.d4[2], id.d4[3],
                id.d4[4], id.d4[5], id.d4[6], id.d4[7]);
  return buf;
}

}  // namespace kivo
