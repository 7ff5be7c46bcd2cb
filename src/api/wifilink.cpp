/*
 * Grades the Wi-Fi link for "/api/link". handleLink reads the link with wifiLink, then gradeLink
 * turns its band, rates, radio and adapter name into a verdict, a tip and an estimated top
 * transfer speed. linkJSON writes the result. cardDoesWifi6 serves only the check for a card left
 * on an older radio mode.
 */
#include "api/wifilink.h"

#include "http/reply.h"
#include "api/wifi.h"

#include <cctype>
#include <string>

namespace kivo {

bool cardDoesWifi6(std::string_view description) {
  std::string d(description);
  for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matched on the lowercased name. The leading space keeps " ax" and " be2" to the start of a
  // word, such as "ax201".
  for (const char* mark : {"wi-fi 6", "wi-fi 7", " ax", " be2"})
    if (d.find(mark) != std::string::npos) return true;
  return false;
}

void gradeLink(linkInfo& r) {
  if (r.Verdict == "unknown") return;
  if (!r.Connected) {
    r.Verdict = "none";
    r.Tip = "Laptop isn't on Wi-Fi. Turn on your phone's Mobile Hotspot (5 GHz) and connect the laptop to it.";
    return;
  }
  double rate = r.RxMbps;
  // The slower direction bounds a transfer, but a TX of 0 (not reported) leaves the RX rate as it
  // is.
  if (r.TxMbps > 0 && r.TxMbps < rate) rate = r.TxMbps;
  // Takes 80% of the link rate and turns bits into bytes: 866 Mbps gives 866 × 0.8 / 8 = 86.6
  // MB/s.
  r.MaxMBs = rate * 0.8 * 0.125;
  // The checks run from the worst cause down: 2.4 GHz, then a weak rate (a rate of 0 skips this
  // one), then a Wi-Fi 6 capable card on an older radio; only a link that passes all three is
  // good.
  if (r.Band == "2.4 GHz") {
    r.Verdict = "slow";
    r.Tip =
        "You're on 2.4 GHz, the slow band. Switch to 5 GHz: turn on your phone's hotspot set to 5 GHz "
        "(Mobile Hotspot \u2192 Configure \u2192 Band) and connect the laptop to it, or use your router's 5 GHz "
        "Wi-Fi. Expect several times faster.";
  } else if (rate > 0 && rate < 400) {
    r.Verdict = "ok";
    r.Tip = "Link is weak. Keep the phone close to the laptop with nothing in between, then check again.";
  } else if (!r.Radio.empty() && r.Radio != "802.11ax" && r.Radio != "802.11be" && cardDoesWifi6(r.Adapter)) {
    r.Verdict = "ok";
    r.Tip = "Not using Wi-Fi 6. If your phone's hotspot settings have a Wi-Fi 6 option, turn it on.";
  } else {
    r.Verdict = "good";
    r.Tip = "Direct, fast link. This is as fast as this laptop's Wi-Fi goes.";
  }
}

void handleLink(request&, response& w) {
  linkInfo r = wifiLink();
  gradeLink(r);
  writeJSON(w, linkJSON(r));
}

}  // namespace kivo
