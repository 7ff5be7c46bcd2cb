// Addresses as text: what the log, the connection caps and the phone list show, the same on every
// platform.
#include "platform/addrtext.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(addrText, ipv6InItsRecommendedForm) {
  struct {
    const char* text;  // read by the system, then written back by ipv6Text
    const char* want;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"FE80:0:0:0:0202:B3FF:FE1E:8329", "fe80::202:b3ff:fe1e:8329"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},          // the longer run of zeros
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},        // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},     // a lone zero group stays
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:192.0.2.10", "::ffff:192.0.2.10"},           // IPv4-mapped: dotted
      {"0:0:0:0:0:ffff:c000:20a", "::ffff:192.0.2.10"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"64:ff9b::1", "64:ff9b::1"},
  };
  for (auto const& c : cases) {
    std::array<uint8_t, 16> a{};
    ASSERT_TRUE(ipv6FromText(c.text, &a)) << c.text;
    EXPECT_EQ(ipv6Text(a), c.want) << c.text;
  }
}

TEST(addrText, ipv4AndEndpoints) {
  uint32_t v4 = 0;
  ASSERT_TRUE(ipv4FromText("192.0.2.10", &v4));
  EXPECT_EQ(v4, 0xC000020Au);
  EXPECT_EQ(ipv4Text(v4), "192.0.2.10");
  EXPECT_EQ(ipv4Text(0), "0.0.0.0");
  EXPECT_EQ(ipv4Text(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(endpointText("127.0.0.1", 8765), "127.0.0.1:8765");
  EXPECT_EQ(endpointText("fe80::1", 443), "[fe80::1]:443");
  EXPECT_EQ(endpointText("::ffff:192.0.2.10", 1), "[::ffff:192.0.2.10]:1");
}

TEST(addrText, whatIsNoAddressIsRefused) {
  std::array<uint8_t, 16> a{};
  uint32_t v4 = 0;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "localhost", "::1", "1.2.3.4/8"})
    EXPECT_FALSE(ipv4FromText(bad, &v4)) << bad;
  EXPECT_FALSE(ipv4FromText(std::string_view("1.2.3.4\0junk", 12), &v4)) << "a NUL inside";
  for (const char* bad : {"", ":::", "1::2::3", "12345::", "fe80::1%eth0", "1.2.3.4", "g::1"})
    EXPECT_FALSE(ipv6FromText(bad, &a)) << bad;
  EXPECT_FALSE(ipv6FromText(std::string_view("::1\0", 4), &a)) << "a NUL inside";
}
