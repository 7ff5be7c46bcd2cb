// Which requests reach the handlers by the names they carry: the Host header must name this
// laptop, and a request sent by another web page may navigate but not act.
#include "testutil.h"

#include "http/origin.h"

using namespace kivo;

namespace {

// Builds the names this machine answers to: a host name, four addresses including a link-local one
// with a zone suffix, and the one listening port; each call returns a fresh copy, so a case may
// edit its own.
ownNames laptop() {
  ownNames n;
  n.hostName = "Study-PC";
  // The link-local entry keeps its %eth0 zone, yet the bracketed Host without the zone is expected
  // to count as ours, so the zone plays no part in the match.
  n.addresses = {"192.168.1.20", "127.0.0.1", "fe80::1c2b:3ff:fe4d:5e6f%eth0", "2001:db8::20"};
  n.port = 8765;
  return n;
}

}  // namespace

// Each row pairs a raw Host value with whether it names this machine: names match without regard
// to case and with one trailing dot allowed, localhost covers its subdomains and any 127.x.x.x,
// and an IPv6 literal counts only inside brackets.
TEST(origin, hostHeaderMustNameThisLaptop) {
  struct {
    const char* host;
    bool own;
  } cases[] = {
      {"localhost:8765", true},
      {"localhost", true},
      {"LOCALHOST.:8765", true},
      {"app.localhost:8765", true},
      {"127.0.0.1:8765", true},
      {"127.4.5.6", true},
      {"[::1]:8765", true},
      {"[::ffff:127.0.0.1]:8765", true},
      {"192.168.1.20:8765", true},
      {"[2001:db8::20]:8765", true},
      {"[fe80::1c2b:3ff:fe4d:5e6f]:8765", true},
      {"study-pc:8765", true},
      {"Study-PC.local", true},
      {"study-pc.local.:8765", true},
      {"localhost:", true},  // an empty port is no port
      // another port of ours is another origin
      {"localhost:9000", false},
      {"192.168.1.20:80", false},
      {"localhost:08765x", false},
      // names that merely point here: a rebound DNS name, another machine's address
      {"evil.example:8765", false},
      {"localhost.evil.example", false},
      {"study-pc.evil.example", false},
      {"192.168.1.21:8765", false},
      {"[2001:db8::21]:8765", false},
      {"0.0.0.0:8765", false},
      // not a host at all
      {"", false},
      {":8765", false},
      {"::1", false},  // IPv6 only in brackets
      {"[::1", false},
      {"[::1]x", false},
  };
  for (auto& c : cases) EXPECT_EQ(isOwnHost(c.host, laptop()), c.own) << c.host;
  // With the host name cleared, a bare .local or local must not match, so an empty name never lets
  // the .local suffix on its own pass as ours.
  ownNames nameless = laptop();
  nameless.hostName = "";
  EXPECT_FALSE(isOwnHost(".local", nameless));
  EXPECT_FALSE(isOwnHost("local", nameless));
}

// Rows fill originHeaders positionally as method, Host, Origin, Sec-Fetch-Site and Sec-Fetch-Mode,
// and an empty optional stands for a header the request did not carry.
TEST(origin, onlyOurOwnPageMayAct) {
  using v = originVerdict;
  using o = std::optional<std::string_view>;
  struct {
    const char* name;
    originHeaders h;
    originVerdict want;
  } cases[] = {
      {"the app and curl send no Origin", {"POST", o("192.168.1.20:8765"), {}, {}, {}}, v::pass},
      {"HTTP/1.0 without Host", {"POST", {}, {}, {}, {}}, v::pass},
      {"our page in the window", {"POST", o("localhost:8765"), o("http://localhost:8765"), o("same-origin"), o("cors")},
       v::pass},
      {"our page on a phone", {"PUT", o("192.168.1.20:8765"), o("http://192.168.1.20:8765"), o("same-origin"),
                               o("cors")}, v::pass},
      {"our page under another of our names", {"POST", o("localhost:8765"), o("http://127.0.0.1:8765"), {}, {}},
       v::pass},
      {"typed in the address bar", {"GET", o("localhost:8765"), {}, o("none"), o("navigate")}, v::pass},
      {"a link from another site opens the page", {"GET", o("localhost:8765"), {}, o("cross-site"), o("navigate")},
       v::pass},
      {"a form on another localhost port", {"POST", o("localhost:8765"), o("http://localhost:9000"), o("same-site"),
                                            o("navigate")}, v::foreignPage},
      {"a fetch from another localhost port", {"DELETE", o("localhost:8765"), o("http://localhost:9000"), {}, {}},
       v::foreignPage},
      {"Sec-Fetch-Site alone says another site", {"POST", o("localhost:8765"), {}, o("same-site"), o("no-cors")},
       v::foreignPage},
      {"an unknown Sec-Fetch-Site", {"PUT", o("localhost:8765"), {}, o("sideways"), {}}, v::foreignPage},
      {"a sandboxed page", {"POST", o("localhost:8765"), o("null"), {}, {}}, v::foreignPage},
      {"https is another origin", {"POST", o("localhost:8765"), o("https://localhost:8765"), {}, {}},
       v::foreignPage},
      {"an origin on port 80", {"POST", o("localhost:8765"), o("http://localhost"), {}, {}}, v::foreignPage},
      {"an origin with a path is no origin", {"POST", o("localhost:8765"), o("http://localhost:8765/x"), {}, {}},
       v::foreignPage},
      {"an image from another page", {"GET", o("localhost:8765"), {}, o("same-site"), o("no-cors")},
       v::foreignPage},
      {"a script's read from another page", {"GET", o("localhost:8765"), o("http://localhost:9000"), {}, {}},
       v::foreignPage},
      {"a rebound name reaching a public route", {"GET", o("attacker.example:8765"), {}, {}, {}}, v::unknownHost},
      {"a rebound name posting as its own page", {"POST", o("attacker.example:8765"),
                                                  o("http://attacker.example:8765"), o("same-origin"), {}},
       v::unknownHost},
  };
  for (auto& c : cases) EXPECT_EQ(judgeOrigin(c.h, laptop()), c.want) << c.name;
}
