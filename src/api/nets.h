// The laptop's addresses a phone could reach, and QR codes of their URLs.
#pragma once

#include "http/exchange.h"
#include "platform/sockets.h"
#include "base/jsonfile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct netInfo {
  std::string ip;
  std::string label;
  std::string kind;  // "hotspot", "wifi", "cable" or "other"
  std::string url;
};

// The IPv4 address of an address text (an IPv4-mapped IPv6 form counts), in host byte order.
bool parseIPv4(std::string_view text, uint32_t* out);

// The rules that turn the interface list into the address list, ordered cable, hotspot, Wi-Fi,
// other, each kind in the system's order.
std::vector<netInfo> pickNetworks(const std::vector<ifRecord>& ifs, const std::string& key);
// The current list, read afresh from the system.
std::vector<netInfo> networks();
// The list as JSON records; null when there is none.
ojson netsJSON(const std::vector<netInfo>& nets);

// "http://HOST:8765/?k=KEY" with the host text as given.
std::string pageURL(std::string_view host, std::string_view key);

// A QR Code symbol of text at level M as a 360 by 360 PNG; false when the text does not fit.
bool qrPNG(const std::string& text, std::string* png);
// The same symbol drawn with block characters for a terminal, dark on an explicit light
// background; empty when the text does not fit.
std::string qrBlocks(const std::string& text);
// What Kivo prints at start: the pairing code and the phone URLs, then, for a terminal, a QR code
// of the first (escape codes would only litter a log or a pipe).
std::string pairingText(const std::vector<netInfo>& nets, const std::string& code, bool terminal = true);
// Prints pairingText once: as plain lines when standard output is not a terminal.
void printPairing();

void handleNets(request& r, response& w);
void handleQR(request& r, response& w);

}  // namespace kivo
