// IP addresses as text and back, the same on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// Dotted text of an address in host byte order.
std::string ipv4Text(uint32_t ip);
// The recommended text form (RFC 5952): lowercase, no leading zeros, the longest run of two or
// more zero groups (the first of equal ones) as "::", and an IPv4-mapped address with its IPv4
// part dotted.
std::string ipv6Text(const std::array<uint8_t, 16>& a);
// An address and port: "10.0.0.5:8765", and "[fe80::1]:8765" for IPv6.
std::string endpointText(const std::string& ip, int port);

// An IPv4 address in dotted text, in host byte order; false for anything else.
bool ipv4FromText(std::string_view text, uint32_t* out);
// An IPv6 address in any of its text forms, as its 16 bytes; false for anything else.
bool ipv6FromText(std::string_view text, std::array<uint8_t, 16>* out);

}  // namespace kivo
