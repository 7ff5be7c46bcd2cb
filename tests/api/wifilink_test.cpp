// Grading a link report: the verdict, the tip and the speed it allows, and which cards do Wi-Fi 6.
#include "api/wifilink.h"
#include "api/wifi.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// Every row is a 5 GHz link at 866 Mbps both ways, so only the radio and the adapter change the
// verdict. A Wi-Fi 6 card on an older radio gets "ok". The same card on ax or be, or with no radio
// known, gets "good". A card without Wi-Fi 6 gets "good" on ac, since the tip would not help it.
TEST(wifilink, wifi6CardOnAnOlderRadio) {
  struct {
    const char* radio;
    const char* adapter;
    const char* verdict;
  } rows[] = {
      {"802.11ac", "Intel(R) Wi-Fi 6 AX201 160MHz", "ok"},
      {"802.11n", "Killer(R) Wi-Fi 6E AX1675i 160MHz", "ok"},
      {"802.11ax", "Intel(R) Wi-Fi 6 AX201 160MHz", "good"},
      {"802.11be", "Intel(R) Wi-Fi 7 BE200 320MHz", "good"},
      {"", "Intel(R) Wi-Fi 6 AX201 160MHz", "good"},
      {"802.11ac", "Qualcomm Atheros QCA61x4A", "good"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(std::string(row.radio) + " / " + row.adapter);
    linkInfo r;
    r.Connected = true;
    r.Band = "5 GHz";
    r.RxMbps = r.TxMbps = 866;
    r.Radio = row.radio;
    r.Adapter = row.adapter;
    gradeLink(r);
    EXPECT_EQ(r.Verdict, row.verdict);
    // The "ok" verdict always carries the tip to turn on the hotspot's Wi-Fi 6 option.
    if (r.Verdict == std::string("ok")) {
      EXPECT_EQ(r.Tip, "Not using Wi-Fi 6. If your phone's hotspot settings have a Wi-Fi 6 option, turn it on.");
    }
  }
}

// The rows fix the edge cases. "AX200" counts in "Intel(R) Dual Band AX200" but not in "AX200
// Wireless". "WiFi 6" without the hyphen does not count, and an empty description is false.
TEST(wifilink, cardMarkers) {
  struct {
    const char* desc;
    bool six;
  } rows[] = {
      {"Intel(R) Wi-Fi 6E AX211 160MHz", true}, {"Killer Wi-Fi 7 BE1750x", true},
      {"Intel(R) Dual Band AX200", true},       {"Intel(R) BE202 320MHz", true},
      {"AX200 Wireless", false},                {"Intel(R) Wireless-AC 9560", false},
      {"Realtek RTL8852AE WiFi 6", false},      {"", false},
  };
  for (auto const& row : rows) EXPECT_EQ(cardDoesWifi6(row.desc), row.six) << row.desc;
}

TEST(wifilink, tipsAndTheFailureReportStayAsTheyAre) {
  linkInfo slow;
  slow.Connected = true;
  slow.Band = "2.4 GHz";
  slow.RxMbps = 144;
  gradeLink(slow);
  // The arrows in the tip are written as UTF-8 byte escapes.
  EXPECT_EQ(slow.Tip,
            "You're on 2.4 GHz, the slow band. Switch to 5 GHz: turn on your phone's hotspot set to 5 GHz "
            "(Mobile Hotspot \xE2\x86\x92 Configure \xE2\x86\x92 Band) and connect the laptop to it, or use your "
            "router's 5 GHz Wi-Fi. Expect several times faster.");
  EXPECT_NEAR(slow.MaxMBs, 14.4, 1e-9);

  linkInfo none;
  // A default record is not connected, so it gets the tip to join the hotspot.
  gradeLink(none);
  EXPECT_EQ(none.Tip, "Laptop isn't on Wi-Fi. Turn on your phone's Mobile Hotspot (5 GHz) and connect the laptop to it.");

  linkInfo failed;
  failed.Verdict = "unknown";
  failed.Tip = "Couldn't read Wi-Fi status.";
  // A report already marked "unknown" is left as it is: its tip stays and MaxMBs stays 0.
  gradeLink(failed);
  EXPECT_EQ(failed.Verdict, "unknown");
  EXPECT_EQ(failed.Tip, "Couldn't read Wi-Fi status.");
  EXPECT_EQ(failed.MaxMBs, 0);
}

}  // namespace

// The optimiser's consent prompt, as each system answers it.
TEST(elevation, whatTheSystemsAnswersSay) {
  EXPECT_EQ(runasOutcome(42), elevation::running);
  EXPECT_EQ(runasOutcome(5), elevation::refused);
  // Every status in this list, zero included, maps to unavailable.
  for (int r : {0, 2, 3, 8, 31, 32}) EXPECT_EQ(runasOutcome(r), elevation::unavailable) << r;
  EXPECT_EQ(pkexecOutcome(126), elevation::refused);
  EXPECT_EQ(pkexecOutcome(127), elevation::unavailable);
  // pkexec statuses 0 and 1 both map to ended.
  EXPECT_EQ(pkexecOutcome(0), elevation::ended);
  EXPECT_EQ(pkexecOutcome(1), elevation::ended);
}
