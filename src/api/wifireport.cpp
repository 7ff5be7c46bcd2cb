/*
 * Turns a link report into JSON and holds the small parsers that the platform readers share.
 * rateOf reads a rate out of text, and bandOfChannel derives a band from a channel number.
 */
#include "api/wifireport.h"

#include "platform/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kivo {

namespace {

// Whole numbers go out without a fraction, as the rest of the program's JSON does.
ojson number(double v) {
  // The 9e15 bound stays below 2^53, where every whole double converts to int64 exactly. 866.0
  // goes out as 866, while 866.7 stays a double.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

int channelNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must parse after one optional '+': "36" and "+36" give 36, while "36a" and ""
  // give 0. "-3" gives -3, which bandOfChannel treats as no band.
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

double rateOf(std::string_view text) {
  std::string t(trimSpace(text));
  size_t end = t.find_first_of(" \t\n\v\f\r");
  std::string word = t.substr(0, end);
  if (word.empty()) return 0;
  char* stop = nullptr;
  double v = std::strtod(word.c_str(), &stop);
  // "866.7 Mbps" gives 866.7. "866Mbps" fails the whole-word check, and "inf" fails the finite
  // check; each gives 0.
  if (stop != word.c_str() + word.size() || !std::isfinite(v)) return 0;
  return v;
}

std::string bandOfChannel(std::string_view channel) {
  int ch = channelNumber(channel);
  if (ch >= 1 && ch <= 14) return "2.4 GHz";
  if (ch > 14) return "5 GHz";
  return "";
}

}  // namespace kivo
