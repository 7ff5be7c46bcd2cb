// Where a client that follows redirects itself may go next.
#include "platform/redirect.h"

#include <gtest/gtest.h>

#include <string>

using namespace kivo;

// What a client that follows redirects itself may go on to: relative and absolute locations
// resolved against the answering URL, and only ever http or https, never down from https.
TEST(redirectTarget, resolvesAndRefusesAsTheClientMay) {
  struct {
    const char* from;
    const char* location;
    const char* to;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:8765/hop?n=2", "/hop?n=1", "http://127.0.0.1:8765/hop?n=1"},
      {"http://h/a/b/c", "d?x=1", "http://h/a/b/d?x=1"},
      {"http://h/a/b/c", "../up", "http://h/a/up"},
      {"http://h/a", "//other:81/x", "http://other:81/x"},
      {"http://h/a", "https://s/x#frag", "https://s/x"},
      {"https://s/a", "/b", "https://s/b"},
      {"https://s/a", "http://h/b", nullptr},
      {"https://s/a", "//h/b", "https://h/b"},
      {"http://h/a", "file:///etc/passwd", nullptr},
      {"http://h/a", "ftp://h/x", nullptr},
      {"http://h/a", "http:///nohost", nullptr},
      {"http://h/a", "bad location", nullptr},
      {"http://h/a", "", "http://h/a"},
      {"file:///x", "/y", nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    std::string to = "unchanged";
    EXPECT_EQ(redirectTarget(c.from, c.location, &to), c.to != nullptr);
    EXPECT_EQ(to, c.to ? c.to : "unchanged");
  }
}
