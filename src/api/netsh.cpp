#include "api/netsh.h"

#include "platform/utf8.h"

#include <cctype>
#include <map>
#include <vector>

namespace kivo {

namespace {

struct field {
  std::string key, value;
};

// The lines that hold a key and a value, in order.
std::vector<field> fieldsOf(std::string_view text) {
  std::vector<field> out;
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
    out.push_back({std::string(trimSpace(std::string_view(line).substr(0, colon))),
                   std::string(trimSpace(std::string_view(line).substr(colon + 1)))});
  }
  return out;
}

bool hexRun(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

bool isGUID(std::string_view v) {
  if (v.size() == 38 && v.front() == '{' && v.back() == '}') v = v.substr(1, 36);
  return v.size() == 36 && hexRun(v, 0, 8) && v[8] == '-' && hexRun(v, 9, 4) && v[13] == '-' && hexRun(v, 14, 4) &&
         v[18] == '-' && hexRun(v, 19, 4) && v[23] == '-' && hexRun(v, 24, 12);
}

bool isMAC(std::string_view v) {
  if (v.size() != 17) return false;
  for (size_t i = 0; i < 17; i += 3)
    if (!hexRun(v, i, 2) || (i + 2 < 17 && v[i + 2] != ':' && v[i + 2] != '-')) return false;
  return true;
}

bool isNumber(std::string_view v) {
  if (v.empty()) return false;
  bool digit = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != ',') {
      return false;
    }
  }
  return digit;
}

// "92%", "92 %" with any kind of space before the sign (French puts a narrow no-break one).
bool isPercent(std::string_view v, std::string* digits) {
  size_t n = 0;
  while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
  if (n == 0 || v.back() != '%') return false;
  std::string_view gap = v.substr(n, v.size() - n - 1);
  if (gap != "" && gap != " " && gap != "\xC2\xA0" && gap != "\xE2\x80\xAF") return false;
  *digits = std::string(v.substr(0, n));
  return true;
}

bool isBand(std::string_view v) {
  size_t sp = v.find(' ');
  return sp != std::string_view::npos && isNumber(v.substr(0, sp)) && v.substr(sp + 1) == "GHz";
}

// A listing whose key names are not the English ones (Windows in another language) read by the
// values' shapes and their order, which netsh keeps in every language: a block's GUID follows its
// name and description; a connected block shows a second MAC address (the access point's), just
// after the network's name; the first three plain numbers after it are the channel and the receive
// and transmit rates; the radio type, band and signal have shapes of their own.
linkInfo parseByShape(const std::vector<field>& fields) {
  std::vector<size_t> starts;
  for (size_t i = 2; i < fields.size(); ++i)
    if (isGUID(fields[i].value)) starts.push_back(i - 2);
  linkInfo r;
  if (starts.empty()) return r;
  for (size_t b = 0; b < starts.size(); ++b) {
    size_t from = starts[b], to = b + 1 < starts.size() ? starts[b + 1] : fields.size();
    size_t guid = from + 2, own = 0, ap = 0;
    for (size_t i = guid + 1; i < to; ++i) {
      if (!isMAC(fields[i].value)) continue;
      if (!own) {
        own = i;
      } else {
        ap = i;
        break;
      }
    }
    if (!ap) continue;
    r.Connected = true;
    r.Adapter = fields[from + 1].value;
    r.SSID = fields[ap - 1].value;
    int numbers = 0;
    for (size_t i = ap + 1; i < to; ++i) {
      const std::string& v = fields[i].value;
      std::string pct;
      if (r.Radio.empty() && v.rfind("802.11", 0) == 0) {
        r.Radio = v;
      } else if (r.Band.empty() && isBand(v)) {
        r.Band = v;
        for (auto& c : r.Band)
          if (c == ',') c = '.';  // "2,4 GHz"
      } else if (r.Signal.empty() && isPercent(v, &pct)) {
        r.Signal = pct + "%";
      } else if (numbers < 3 && isNumber(v)) {
        std::string n = v;
        for (auto& c : n)
          if (c == ',') c = '.';  // a decimal comma
        if (numbers == 0) r.Channel = n;
        if (numbers == 1) r.RxMbps = rateOf(n);
        if (numbers == 2) r.TxMbps = rateOf(n);
        ++numbers;
      }
    }
    if (r.Band.empty()) r.Band = bandOfChannel(r.Channel);
    return r;
  }
  r.Adapter = fields[starts.front() + 1].value;
  return r;
}

}  // namespace

linkInfo parseNetsh(std::string_view text) {
  using block = std::map<std::string, std::string>;
  std::vector<block> blocks;
  std::vector<field> fields = fieldsOf(text);
  for (auto const& f : fields) {
    if (f.key == "Name") blocks.emplace_back();
    if (!blocks.empty()) blocks.back()[f.key] = f.value;
  }
  // German names its first key "Name" too: English is the listing whose blocks have a "State"
  bool english = false;
  for (auto const& b : blocks) english = english || b.count("State") > 0;
  if (!english && !fields.empty()) return parseByShape(fields);

  linkInfo r;
  if (blocks.empty()) return r;
  auto get = [](const block& b, const char* key) {
    auto it = b.find(key);
    return it == b.end() ? std::string() : it->second;
  };
  const block* up = nullptr;
  for (auto const& b : blocks) {
    if (equalsIgnoringASCIICase(get(b, "State"), "connected")) {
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
