/*
 * Turns the text of the Windows wireless interface listing into a linkInfo report, and that report
 * into JSON. parseNetsh splits the text into one key/value block per adapter and picks the first
 * connected adapter. It fills the report from that adapter's keys, using rateOf for the two rates
 * and bandOfChannel when no band is listed. linkJSON writes the report through number(), so whole
 * rates carry no fraction.
 */
#include "netsh.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <strings.h>
#include <vector>

// Both ends lose the six ASCII whitespace characters; an empty or all-blank input gives an empty
// view.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

namespace {

// Whole numbers go out without a fraction, as the rest of the program's JSON does.
ojson number(double v) {
  // Integral values below 9e15 in size convert exactly to int64_t. So 866.0 is written as 866,
  // while 866.7, NaN or infinity stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

// Parses the whole string, allowing one leading plus. "+36" gives 36, while "36 ", "6a", "" or a
// bare "+" give 0, which callers treat as no channel.
int channelNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

ojson linkJSON(const linkInfo& r) {
  ojson o = ojson::object();
  o["connected"] = r.Connected;
  o["ssid"] = r.SSID;
  o["radio"] = r.Radio;
  o["band"] = r.Band;
  o["channel"] = r.Channel;
  o["rx"] = number(r.RxMbps);
  o["tx"] = number(r.TxMbps);
  o["signal"] = r.Signal;
  o["adapter"] = r.Adapter;
  o["verdict"] = r.Verdict;
  o["tip"] = r.Tip;
  o["maxMBs"] = number(r.MaxMBs);
  return o;
}

// Only the first whitespace-separated word is read as a double, so "866.7 Mbps" gives 866.7. An
// empty text, a word with trailing junk, or a non-finite value such as "inf" gives 0.
double rateOf(std::string_view text) {
  std::string t(trimSpace(text));
  size_t end = t.find_first_of(" \t\n\v\f\r");
  std::string word = t.substr(0, end);
  if (word.empty()) return 0;
  char* stop = nullptr;
  double v = std::strtod(word.c_str(), &stop);
  if (stop != word.c_str() + word.size() || !std::isfinite(v)) return 0;
  return v;
}

// Channels 1 to 14 give 2.4 GHz and any higher number gives 5 GHz, so "149" gives "5 GHz". A
// channel of 0, a negative number or unparsable text gives an empty band.
std::string bandOfChannel(std::string_view channel) {
  int ch = channelNumber(channel);
  if (ch >= 1 && ch <= 14) return "2.4 GHz";
  if (ch > 14) return "5 GHz";
  return "";
}

linkInfo parseNetsh(std::string_view text) {
  using block = std::map<std::string, std::string>;
  std::vector<block> blocks;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Past the last newline, pos jumps beyond the end only after the final unterminated line has
    // been taken, so that line is still read.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string line;
    for (char c : raw)
      if (c != '\r') line += c;
    // Only the first colon splits key from value, so values that hold colons, such as hardware
    // addresses, keep everything after it. Lines with no colon are skipped.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(trimSpace(std::string_view(line).substr(0, colon)));
    std::string value(trimSpace(std::string_view(line).substr(colon + 1)));
    // Each "Name" key opens a new adapter block. Lines before the first one are dropped, and a key
    // repeated within a block keeps its last value.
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
    // The first block whose state is "connected", ignoring case, is used; states such as
    // "disconnected" don't match.
    if (strcasecmp(get(b, "State").c_str(), "connected") == 0 && get(b, "State").size() == 9) {
      up = &b;
      break;
    }
  }
  // With no connected adapter the report stays disconnected and carries only the first block's
  // adapter description.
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
  // A listing without a Band key gets the band derived from the channel number.
  if (r.Band.empty()) r.Band = bandOfChannel(r.Channel);
  return r;
}
