#include "api/netsh.h"

#include "platform/utf8.h"

#include <map>
#include <vector>

namespace kivo {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

linkInfo parseNetsh(std::string_view text) {
  using block = std::map<std::string, std::string>;
  std::vector<block> blocks;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string line;
    for (char c : raw)
      if (c != '\r') line += c;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(trimSpace(std::string_view(line).substr(0, colon)));
    std::string value(trimSpace(std::string_view(line).substr(colon + 1)));
    if (key == "Name") blocks.emplace_back();
    if (!blocks.empty()) blocks.back()[key] = value;
  }

  linkInfo r;
  if (blocks.empty()) return r;
  auto get = [](const block& b, const char* key) {
    auto it = b.find(key);
    return it == b.end() ? std::string() : it->second;
  };
  const block* up = nullptr;
  for (auto const& b : blocks) {
    if (equalsIgnoringCase(get(b, "State"), "connected")) {
      up = &b;
      break;
    }
  }
  if (!up) {
    r.Adapter = get(blocks.front(), "Description");
    return r;
  }
  r.Connected = true;
  r.SSID = get(*up, "SSID");
  r.Radio = get(*up, "Radio type");
  r.Band = get(*up, "Band");
  r.Channel = get(*up, "Channel");
  r.Signal = get(*up, "Signal");
  r.Adapter = get(*up, "Description");
  r.RxMbps = rateOf(get(*up, "Receive rate (Mbps)"));
  r.TxMbps = rateOf(get(*up, "Transmit rate (Mbps)"));
  if (r.Band.empty()) r.Band = bandOfChannel(r.Channel);
  return r;
}

}  // namespace kivo
