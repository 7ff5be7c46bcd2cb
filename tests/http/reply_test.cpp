// What the handlers' replies rest on: telling the laptop's own connections by their peer, and the
// random hexadecimal text.
#include "http/reply.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

TEST(guards, isLoopbackPeer) {
  struct {
    const char* addr;
    bool host;
  } cases[] = {
      {"127.0.0.1:5000", true},      {"127.255.1.2:1", true},      {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:9", true}, {"192.168.1.5:5000", false}, {"10.0.0.1:1", false},
      {"[::2]:80", false},           {"[fe80::1%lo]:80", false},   {"[::1%lo]:80", false},
      {"127.0.0.1", false},          {"::1:80", false},            {"", false},
      {"localhost:80", false},       {"127.0.0.01:80", false},     {"[::1]", false},
      {"[::1]x80", false},
  };
  for (auto& c : cases) EXPECT_EQ(isLoopbackPeer(c.addr), c.host) << c.addr;
}

TEST(keys, randHex) {
  std::string h = randHex(6);
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randHex(6), h);
}

}  // namespace
