// The address list, its JSON, the QR images and the terminal's pairing block.
#include "testutil.h"
#include "program/routes.h"

#include "base/globals.h"
#include "api/discovery.h"
#include "http/reply.h"
#include "api/nets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace kivo;

namespace {

// Device key for the server and for the expected URLs, which carry it unchanged.
const std::string kKey = "Ab3-_xYz9QwE";

// An interface that is up and not loopback, as the case that builds records by hand shows: false
// for the second field is down, true for the third is loopback.
ifRecord up(std::string name, std::vector<ifAddr> addrs) { return {std::move(name), true, false, std::move(addrs)}; }

// The three fields the address rules decide; the URL is checked on its own below.
struct entry {
  std::string ip, label, kind;
  bool operator==(const entry&) const = default;
};

// Lets gtest print mismatched entries readably.
std::ostream& operator<<(std::ostream& o, const entry& e) { return o << e.ip << "/" << e.label << "/" << e.kind; }

// Drops each URL, keeping the fields the cases compare.
std::vector<entry> entries(const std::vector<netInfo>& nets) {
  std::vector<entry> out;
  for (auto& n : nets) out.push_back({n.ip, n.label, n.kind});
  return out;
}

// Width and height from a PNG's header; false when it is not one.
bool pngSize(const std::string& png, uint32_t* w, uint32_t* h) {
  // Needs 24 bytes: the 8-byte signature, a 4-byte chunk length, the chunk type at 12, the width
  // at 16 and the height at 20.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return false;
  // Reads four bytes big-endian; each goes through uint8_t first, so a high byte in a signed char
  // is not sign-extended.
  auto be = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
  };
  *w = be(16);
  *h = be(20);
  return true;
}

}  // namespace

TEST(nets, addressRules) {
  struct {
    const char* name;
    std::vector<ifRecord> ifs;
    std::vector<entry> want;
  } cases[] = {
      {"the hotspot comes before Wi-Fi",
       {up("Wi-Fi", {{"192.168.1.20", "255.255.255.0"}}),
        up("Local Area Connection* 10", {{"192.168.137.1", "255.255.255.0"}})},
       {{"192.168.137.1", "Laptop hotspot", "hotspot"}, {"192.168.1.20", "Wi-Fi", "wifi"}}},
      {"cable before Wi-Fi",
       {up("Wi-Fi", {{"192.168.1.20", ""}}), up("Ethernet 2", {{"10.0.0.5", ""}})},
       {{"10.0.0.5", "USB cable / Ethernet", "cable"}, {"192.168.1.20", "Wi-Fi", "wifi"}}},
      {"virtual adapters never appear",
       {up("vEthernet (WSL)", {{"172.20.0.1", ""}}), up("VirtualBox Host-Only Network", {{"192.168.56.1", ""}}),
        up("Bluetooth Network Connection", {{"10.1.1.1", ""}}), up("VMware Network Adapter VMnet8", {{"10.2.2.2", ""}}),
        up("docker0", {{"172.17.0.1", ""}}), up("veth3f2a", {{"10.3.3.3", ""}}), up("wsl-bridge", {{"10.4.4.4", ""}})},
       {}},
      {"IPv6-only, link-local and loopback addresses are skipped",
       {up("Wi-Fi", {{"fe80::1", ""}, {"2001:db8::5", ""}}), up("Ethernet", {{"169.254.10.2", "255.255.0.0"}}),
        up("eth1", {{"127.0.0.2", ""}})},
       {}},
      {"down and loopback interfaces are skipped",
       {{"Wi-Fi", false, false, {{"192.168.1.20", ""}}}, {"lo", true, true, {{"10.9.9.9", ""}}}},
       {}},
      {"Tailscale is other with its own name",
       {up("Tailscale", {{"100.101.102.103", ""}}), up("wlan0", {{"192.168.1.7", ""}})},
       {{"192.168.1.7", "Wi-Fi", "wifi"}, {"100.101.102.103", "Tailscale", "other"}}},
      {"Linux names and an IPv4-mapped address",
       {up("wlp2s0", {{"::ffff:192.168.1.9", ""}}), up("enp3s0", {{"10.0.0.2", ""}}), up("usb0", {{"10.42.0.1", ""}}),
        up("WIRELESS-X", {{"10.5.0.1", ""}})},
       {{"10.0.0.2", "USB cable / Ethernet", "cable"}, {"10.42.0.1", "USB cable / Ethernet", "cable"},
        {"192.168.1.9", "Wi-Fi", "wifi"}, {"10.5.0.1", "Wi-Fi", "wifi"}}},
      {"the hotspot address wins over the name; equal kinds keep their order",
       {up("Ethernet", {{"192.168.137.1", ""}, {"10.0.0.1", ""}, {"10.0.0.2", ""}}),
        up("zt0", {{"10.147.0.1", ""}}), up("eth1", {{"10.1.0.1", ""}})},
       {{"10.0.0.1", "USB cable / Ethernet", "cable"}, {"10.0.0.2", "USB cable / Ethernet", "cable"},
        {"10.1.0.1", "USB cable / Ethernet", "cable"}, {"192.168.137.1", "Laptop hotspot", "hotspot"},
        {"10.147.0.1", "zt0", "other"}}},
      {"no network at all", {}, {}},
  };
  // The cases expect cable first, then hotspot, then Wi-Fi, then other, with equal kinds in their
  // input order.
  for (auto& c : cases) EXPECT_EQ(entries(pickNetworks(c.ifs, kKey)), c.want) << c.name;

  // The mapped address appears as plain IPv4 in the URL, with port 8765 and the key.
  auto one = pickNetworks({up("Wi-Fi", {{"::ffff:192.168.1.20", ""}})}, kKey);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].url, "http://192.168.1.20:8765/?k=" + kKey);
}

TEST(nets, ipv4OfAddressText) {
  using namespace std::string_literals;
  struct {
    std::string text;
    bool ok;
    uint32_t ip;
  } cases[] = {
      {"192.168.1.20", true, 0xC0A80114},
      {"::ffff:10.1.2.3", true, 0x0A010203},
      {"::FFFF:a01:203", true, 0x0A010203},
      {"::10.1.2.3", false, 0},  // IPv4-compatible, not mapped
      {"::fffe:10.1.2.3", false, 0},
      {"1::ffff:10.1.2.3", false, 0},
      {"2001:db8::5", false, 0},
      {"10.0.0.256", false, 0},
      {"010.0.0.5", false, 0},
      {"10.0.0.5\0junk"s, false, 0},
      {" 10.0.0.5", false, 0},
      {"", false, 0},
  };
  for (auto& c : cases) {
    uint32_t ip = 0;
    EXPECT_EQ(parseIPv4(c.text, &ip), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
    }
  }
}

TEST(nets, listAsJSON) {
  // An empty list is written as null, not as an empty array.
  EXPECT_EQ(jsonText(netsJSON({})), "null");
  netInfo n{"10.0.0.5", "<Tailscale>", "other", "http://10.0.0.5:8765/?k=K"};
  EXPECT_EQ(jsonText(netsJSON({n})),
            "[{\"ip\":\"10.0.0.5\",\"label\":\"\\u003cTailscale\\u003e\",\"kind\":\"other\",\"url\":\"http://10.0.0.5:8765/?k=K\"}]");
}

class netsServerTest : public routesServerTest {
 protected:
  netsServerTest() : routesServerTest(kKey) {}
};

// Two interfaces made for real inside the test's own network namespace.
TEST_F(netsServerTest, realInterfacesInTheNamespace) {
  SKIP_WITHOUT_PHONE_ADDR();  // only inside the namespace of the test run: never on a real machine
  // A veth pair: wlan-test gets the hotspot address, eth-test a /8 address and a link-local one,
  // both up.
  if (system("ip link add wlan-test type veth peer name eth-test 2>/dev/null && "
             "ip addr add 192.168.137.1/24 dev wlan-test && ip addr add 10.0.0.5/8 dev eth-test && "
             "ip addr add 169.254.7.7/16 dev eth-test && "
             "ip link set wlan-test up && ip link set eth-test up") != 0) {
    // Removes any half-made pair before skipping; the result does not matter.
    [[maybe_unused]] int half = system("ip link del wlan-test 2>/dev/null");
    GTEST_SKIP() << "cannot make a veth pair here";
  }
  // Nets and broadcast addresses are read while the pair exists, then the pair is deleted.
  reply r = get("/api/nets?k=" + kKey);
  std::vector<std::string> bcast;
  for (auto& a : broadcastAddrs()) bcast.push_back(a.ip + ":" + std::to_string(a.port));
  EXPECT_EQ(system("ip link del wlan-test"), 0);

  ASSERT_EQ(r.status, 200);
  std::vector<entry> ours;
  for (auto& n : json::parse(r.body)) {
    std::string ip = n["ip"];
    // Only this test's three addresses are kept; other interfaces in the namespace are ignored.
    if (ip == "192.168.137.1" || ip == "10.0.0.5" || ip == "169.254.7.7") ours.push_back({ip, n["label"], n["kind"]});
  }
  // The link-local address is dropped, and the hotspot address is labelled by its address even
  // though its interface is named wlan-test.
  EXPECT_EQ(ours, (std::vector<entry>{{"10.0.0.5", "USB cable / Ethernet", "cable"},
                                       {"192.168.137.1", "Laptop hotspot", "hotspot"}}));

  ASSERT_FALSE(bcast.empty());
  EXPECT_EQ(bcast[0], "255.255.255.255:47821");
  for (const char* want : {"192.168.137.255:47821", "10.255.255.255:47821"})
    EXPECT_EQ(std::count(bcast.begin(), bcast.end(), want), 1) << want;
  EXPECT_EQ(std::count_if(bcast.begin(), bcast.end(), [](auto& s) { return s.rfind("169.254.", 0) == 0; }), 0);
}

TEST_F(netsServerTest, qrImagesDecodeToTheURL) {
  if (!linuxProgramsRun()) GTEST_SKIP() << "zbarimg, which reads the images back, does not run here";
  struct {
    std::string query, text;
  } cases[] = {
      {"ip=10.0.0.5&app=1", "http://10.0.0.5:8765/app.apk"},
      {"ip=10.0.0.5&app=0", "http://10.0.0.5:8765/?k=" + kKey},
      {"ip=10.0.0.5", "http://10.0.0.5:8765/?k=" + kKey},
      {"ip=192.168.137.1&app=true", "http://192.168.137.1:8765/?k=" + kKey},
      {"ip=fd00::1", "http://[fd00::1]:8765/?k=" + kKey},
      {"ip=::ffff:10.0.0.5&app=1", "http://[::ffff:10.0.0.5]:8765/app.apk"},
  };
  // app=1 gives the app URL without the key; app=0, a missing app and app=true all give the keyed
  // URL, and IPv6 hosts, mapped ones included, go in brackets.
  for (auto& c : cases) {
    reply r = get("/api/qr?k=" + kKey + "&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.head("Content-Type"), "image/png");
    EXPECT_EQ(r.head("Cache-Control"), "no-store");
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(pngSize(r.body, &w, &h)) << c.query;
    // Every image is 360 by 360 pixels whatever its text.
    EXPECT_EQ(w, 360u);
    EXPECT_EQ(h, 360u);
    spit(file("qr.png"), r.body);
    // The image is written to disk so scan can decode it.
    EXPECT_EQ(scan(file("qr.png")), c.text) << c.query;
  }
}

TEST_F(netsServerTest, qrRefusals) {
  // Refused: empty, a host name, an octet over 255, a leading zero, an encoded space, a zone id
  // and a port.
  for (const char* q : {"", "ip=", "ip=laptop.local", "ip=10.0.0.256", "ip=010.0.0.5", "ip=%2010.0.0.5",
                        "ip=fe80::1%25eth0", "ip=10.0.0.5:80"}) {
    reply r = get("/api/qr?k=" + kKey + "&" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "bad ip\n") << q;
  }
  // a key too long for the largest symbol: the encoder gives up
  setDeviceKey(std::string(4000, 'k'));
  reply r = get("/api/qr?ip=10.0.0.5&k=" + deviceKey());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "qr failed\n");
  EXPECT_EQ(get("/api/qr?ip=10.0.0.5&app=1&k=" + deviceKey()).status, 200) << "the app's URL carries no key";
}

// The block drawing for a terminal, turned back into an image: it must scan as the first URL.
TEST(nets, terminalPairingBlock) {
  if (!linuxProgramsRun()) GTEST_SKIP() << "zbarimg, which reads the drawing back, does not run here";
  std::vector<netInfo> nets = {{"10.0.0.5", "USB cable / Ethernet", "cable", "http://10.0.0.5:8765/?k=" + kKey},
                               {"192.168.1.20", "Wi-Fi", "wifi", "http://192.168.1.20:8765/?k=" + kKey}};
  // The second argument must appear in the text, and so must every network's URL.
  std::string text = pairingText(nets, "042917");
  EXPECT_NE(text.find("042917"), std::string::npos);
  for (auto& n : nets) EXPECT_NE(text.find(n.url), std::string::npos) << n.url;

  // Every drawn line starts with the colour escape; each character is two modules high.
  std::vector<std::string> rows;
  size_t at = 0;
  // Each drawn line lies between the colour escape and the reset; 9 is the escape's length.
  while ((at = text.find("\033[30;107m", at)) != std::string::npos) {
    at += 9;
    size_t end = text.find("\033[0m", at);
    ASSERT_NE(end, std::string::npos);
    std::string top, bottom;
    // A space is off in both rows; the half and full blocks, three bytes each in UTF-8, set the
    // top, the bottom or both.
    for (size_t i = at; i < end;) {
      if (text[i] == ' ') {
        top += '0', bottom += '0', i += 1;
        continue;
      }
      std::string ch = text.substr(i, 3);
      if (ch == "\u2580") top += '1', bottom += '0';
      else if (ch == "\u2584") top += '0', bottom += '1';
      else if (ch == "\u2588") top += '1', bottom += '1';
      else FAIL() << "unexpected character in the drawing";
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
    at = end;
  }
  ASSERT_GE(rows.size(), 29u);
  // Writes a binary PGM where each module is 6 by 6 pixels, black for on and white for off, so an
  // image decoder can read the drawing.
  const int scale = 6;
  size_t w = rows[0].size();
  std::string pgm = "P5 " + std::to_string(w * scale) + " " + std::to_string(rows.size() * scale) + " 255\n";
  for (auto& row : rows) {
    // Every row must be as wide as the first, or the image is malformed.
    ASSERT_EQ(row.size(), w);
    std::string line;
    for (char m : row) line += std::string(scale, m == '1' ? '\0' : '\xff');
    for (int i = 0; i < scale; ++i) pgm += line;
  }
  std::string dir = makeTempDir();
  spit(dir + "/blocks.pgm", pgm);
  // The drawing must scan as the first network's URL only.
  EXPECT_EQ(scan(dir + "/blocks.pgm"), nets[0].url);
  removeTree(dir);

  // With no networks the text still carries the second argument but draws nothing.
  std::string none = pairingText({}, "042917");
  EXPECT_NE(none.find("042917"), std::string::npos);
  EXPECT_EQ(none.find("\033["), std::string::npos) << "no network, nothing to scan";

  // not a terminal: the same lines, and nothing drawn
  std::string plain = pairingText(nets, "042917", false);
  EXPECT_EQ(plain, text.substr(0, text.find("or scan:\n")));
  EXPECT_EQ(plain.find("\033["), std::string::npos);
}
