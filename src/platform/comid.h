// COM's identifiers as plain data, so that which interfaces an object answers is decided (and
// tested) without the system's headers: the window's completion objects and the menu verb's
// drop target both answer through comObject (platform/windows/comobject.h).
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

// An interface or class identifier with the layout of the system's own.
struct interfaceId {
  uint32_t d1;
  uint16_t d2, d3;
  uint8_t d4[8];
};
inline constexpr interfaceId kIUnknownId{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

bool sameInterface(const interfaceId& a, const interfaceId& b);
// Whether an object that is `own` answers a query for `asked`: only IUnknown and itself.
bool answersQuery(const interfaceId& asked, const interfaceId& own);
// "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d", lower case.
std::string interfaceText(const interfaceId& id);

}  // namespace kivo
