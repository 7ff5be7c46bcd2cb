/*
 * Turns the text of iw's link and info answers, and udev's property list, into the link report:
 * lines are split and trimmed, "key: value" lines fill the fields, the channel and band come from
 * the frequency with the info answer and the channel as fallbacks, and the newest radio generation
 * seen on either bitrate line is kept.
 */
#include "api/iw.h"

#include "platform/utf8.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kivo {

namespace {

// Each line is trimmed and a final newline adds no empty entry, though blank lines between stay;
// the views point into text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(trimSpace(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The radio generation from the rate flags iw prints after a bitrate; HT rates are plain "MCS n".
std::string radioOf(std::string_view rate) {
  // Padding with spaces lets each flag match as a whole word even at the ends: "866.7 MBit/s
  // VHT-MCS 9 80MHz short GI" finds " VHT-" and gives 802.11ac, while " MCS " can't match inside
  // "VHT-MCS".
  std::string r(1, ' ');
  r.append(rate);
  r += ' ';
  if (r.find(" EHT-") != std::string::npos) return "802.11be";
  if (r.find(" HE-") != std::string::npos) return "802.11ax";
  if (r.find(" VHT-") != std::string::npos) return "802.11ac";
  if (r.find(" MCS ") != std::string::npos) return "802.11n";
  return "";
}

// Ranks let the rx and tx lines together keep the newer generation; "" ranks 0, so any known radio
// replaces it.
int radioRank(const std::string& radio) {
  if (radio == "802.11be") return 4;
  if (radio == "802.11ax") return 3;
  if (radio == "802.11ac") return 2;
  if (radio == "802.11n") return 1;
  return 0;
}

}  // namespace

std::vector<std::string> iwInterfaces(std::string_view iwDev) {
  std::vector<std::string> out;
  for (auto l : lines(iwDev)) {
    if (!startsWith(l, "Interface ")) continue;
    auto name = trimSpace(l.substr(10));
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::string bandOfFreq(int mhz) {
  if (mhz >= 2400 && mhz < 2500) return "2.4 GHz";
  if (mhz >= 4900 && mhz < 5900) return "5 GHz";
  if (mhz >= 5925 && mhz <= 7125) return "6 GHz";
  return "";
}

int channelOfFreq(int mhz) {
  // Channels step by 5 MHz: 2437 gives (2437-2407)/5 = 6, 5180 gives 36, 5955 gives 1; 2484
  // (channel 14) and 5935 (channel 2) lie off those grids and are named alone.
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz < 2484) return (mhz - 2407) / 5;
  if (mhz >= 4900 && mhz < 5900) return (mhz - 5000) / 5;
  if (mhz == 5935) return 2;
  if (mhz > 5950 && mhz <= 7125) return (mhz - 5950) / 5;
  return 0;
}

linkInfo parseIw(std::string_view link, std::string_view info) {
  linkInfo r;
  auto ls = lines(link);
  // Any other first line, such as a not-connected notice, leaves the report empty and unconnected.
  if (ls.empty() || !startsWith(ls.front(), "Connected to ")) return r;
  r.Connected = true;
  int freq = 0;
  for (auto l : ls) {
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trimSpace(l.substr(0, colon));
    auto value = trimSpace(l.substr(colon + 1));
    if (key == "SSID") {
      r.SSID = value;
    } else if (key == "freq") {
      freq = static_cast<int>(std::lround(rateOf(value)));
    } else if (key == "signal") {
      int dbm = static_cast<int>(std::lround(rateOf(value)));
      if (dbm != 0) {
        // the quality scale Windows shows: -100 dBm and below is 0 %, -50 dBm and above 100 %
        int q = dbm <= -100 ? 0 : dbm >= -50 ? 100 : 2 * (dbm + 100);
        r.Signal = std::to_string(q) + "%";
      }
    } else if (key == "rx bitrate" || key == "tx bitrate") {
      (key == "rx bitrate" ? r.RxMbps : r.TxMbps) = rateOf(value);
      std::string radio = radioOf(value);
      if (radioRank(radio) > radioRank(r.Radio)) r.Radio = radio;
    }
  }
  int channel = channelOfFreq(freq);
  r.Band = bandOfFreq(freq);
  // With no channel from the frequency, every "channel 36 (5180 MHz), ..." line of info is read
  // and the last wins; the number after '(' fills the band if it is still empty.
  if (channel == 0) {
    for (auto l : lines(info)) {
      if (!startsWith(l, "channel ")) continue;
      auto rest = l.substr(8);
      channel = std::atoi(std::string(rest.substr(0, rest.find(' '))).c_str());
      if (r.Band.empty()) {
        size_t open = rest.find('(');
        if (open != std::string_view::npos) r.Band = bandOfFreq(std::atoi(std::string(rest.substr(open + 1)).c_str()));
      }
    }
  }
  if (channel > 0) r.Channel = std::to_string(channel);
  // A last try at the band from the channel text, which may itself be empty.
  if (r.Band.empty()) r.Band = bandOfChannel(r.Channel);
  return r;
}

std::string adapterFromUdev(std::string_view properties) {
  std::string vendor, model;
  for (auto l : lines(properties)) {
    // The prefixes are 24 and 23 characters long; a later line of either kind replaces an earlier
    // one, and the result is "vendor model" or whichever part is present.
    if (startsWith(l, "ID_VENDOR_FROM_DATABASE=")) vendor = l.substr(24);
    if (startsWith(l, "ID_MODEL_FROM_DATABASE=")) model = l.substr(23);
  }
  if (model.empty()) return vendor;
  if (vendor.empty()) return model;
  return vendor + " " + model;
}

}  // namespace kivo
