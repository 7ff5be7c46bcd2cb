// The firewall advice: what a set of rules and the active profile do to the port, the Linux
// firewalls' rules as they keep them, and "/api/firewall" with a stand-in for the system's reader.
#include "testutil.h"

#include "api/firewall.h"

using namespace kivo;

namespace {

// The path holds a non-ASCII letter, and a row below spells it in lower case with forward slashes,
// so matching a rule's program must fold case and slash direction beyond plain ASCII.
const char* const kExe = "C:\\Users\\Jos\u00e9\\Kivo\\Kivo.exe";
// 8765 lies inside the ranges used below ("8000-9000", "8000:9000", "8000-8800", nft's
// [8000,9000]) and in the list "80, 8765", so those rules reach this port while the rules for 22,
// 445 and 47821 do not.
const uint16_t kKivoPort = 8765;

// Profiles are pushed in the order Domain, Private, Public, so profiles[2] is Public; each is
// enabled, does not block all inbound and does not allow inbound by default, so without a matching
// Allow rule the port comes out blocked.
firewallFacts windowsOn(unsigned active) {
  firewallFacts f;
  f.firewall = "Windows Firewall";
  f.rulesRead = true;
  f.activeProfiles = active;
  for (unsigned t : {kProfileDomain, kProfilePrivate, kProfilePublic}) f.profiles.push_back(fwProfile{t, true, false, false});
  f.program = kExe;
  return f;
}

// By default this is an Allow rule for the exe on every profile and protocol with no port list;
// inbound and enabled stay at fwRule's own values, which the lambdas in the first test switch off.
fwRule rule(bool allow, std::string program = kExe, unsigned profiles = kProfileAll, int proto = kProtoAny,
            std::string ports = "") {
  fwRule r;
  r.allow = allow;
  r.program = std::move(program);
  r.profiles = profiles;
  r.protocol = proto;
  r.localPorts = std::move(ports);
  return r;
}

// What the first start leaves when its question is cancelled on a Public network: Block rules for
// the exe, TCP and UDP, on Public.
std::vector<fwRule> cancelledPrompt() {
  // One rule per protocol, since the TCP rule alone would not name UDP and a TCP-only rule is what
  // reaches the port.
  return {rule(false, kExe, kProfilePublic, kProtoTCP), rule(false, kExe, kProfilePublic, kProtoUDP)};
}

// On Windows a matching enabled inbound Block rule wins over any Allow rule whatever their order,
// and every active profile must let the port in for it to count as open.
TEST(firewallAdvice, windowsRulesAndProfiles) {
  auto allowKivo = rule(true);
  // These take the rule by value and return the changed copy, so allowKivo and the other rows stay
  // untouched.
  auto disabled = [](fwRule r) { r.enabled = false; return r; };
  auto outbound = [](fwRule r) { r.inbound = false; return r; };
  struct row {
    const char* name;
    unsigned active;
    std::vector<fwRule> rules;
    const char* state;
    const char* reason;
  } rows[] = {
      {"an Allow rule for the exe", kProfilePublic, {allowKivo}, "open", ""},
      {"the cancelled question's Block rules beat the optimiser's Allow", kProfilePublic,
       [&] { auto r = cancelledPrompt(); r.push_back(allowKivo); return r; }(), "blocked", "block-rule"},
      {"Block rules for Public do not touch a Private network", kProfilePrivate,
       [&] { auto r = cancelledPrompt(); r.push_back(allowKivo); return r; }(), "open", ""},
      {"a disabled Block rule", kProfilePublic, {disabled(rule(false)), allowKivo}, "open", ""},
      {"an outbound Block rule", kProfilePublic, {outbound(rule(false)), allowKivo}, "open", ""},
      {"a UDP-only Block rule", kProfilePublic, {rule(false, kExe, kProfileAll, kProtoUDP), allowKivo}, "open", ""},
      {"a Block rule for another program", kProfilePublic, {rule(false, "C:\\other.exe"), allowKivo}, "open", ""},
      {"a Block rule for another port", kProfilePublic, {rule(false, "", kProfileAll, kProtoTCP, "445"), allowKivo},
       "open", ""},
      {"a Block rule for every program on the port", kProfilePublic,
       {rule(false, "", kProfileAll, kProtoTCP, "8000-9000"), allowKivo}, "blocked", "block-rule"},
      {"the exe's path in another case and with slashes", kProfilePublic,
       {rule(true, "c:/users/jos\u00e9/kivo/KIVO.EXE")}, "open", ""},
      {"a port rule for every program", kProfilePublic, {rule(true, "*", kProfileAll, kProtoTCP, "80, 8765")}, "open",
       ""},
      {"a port keyword takes no port", kProfilePublic, {rule(true, "", kProfileAll, kProtoTCP, "RPC")}, "blocked",
       "no-rule"},
      {"an Allow rule for the wrong profile", kProfilePublic, {rule(true, kExe, kProfilePrivate)}, "blocked", "no-rule"},
      {"no rule at all", kProfilePrivate, {}, "blocked", "no-rule"},
      {"two networks: one of them blocks", kProfilePrivate | kProfilePublic, {rule(true, kExe, kProfilePrivate)},
       "blocked", "no-rule"},
      {"the active profile is not known", 0, {allowKivo}, "unknown", ""},
  };
  // SCOPED_TRACE puts the row's name into any failure, since the rows differ only in their data.
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    firewallFacts f = windowsOn(r.active);
    f.rules = r.rules;
    firewallAdvice a = adviseFirewall(f, kKivoPort);
    EXPECT_EQ(a.state, r.state);
    EXPECT_EQ(a.reason, r.reason);
    // Only a blocked state carries the sentence and an offered fix; every other state, "unknown"
    // included, leaves the text empty.
    if (a.state == std::string("blocked")) {
      EXPECT_EQ(a.text, "Windows Firewall blocks phones on this network");
      EXPECT_TRUE(a.fix);
    } else {
      EXPECT_EQ(a.text, "");
    }
  }
}

// The profile's own settings are weighed beside the rules: blocking all inbound overrides an Allow
// rule, while a disabled profile or one that allows inbound by default leaves the port open with
// no rule at all.
TEST(firewallAdvice, windowsProfileSettings) {
  firewallFacts f = windowsOn(kProfilePublic);
  f.rules = {rule(true)};
  // Index 2 is Public in windowsOn's order, and Public is the active profile here.
  f.profiles[2].blockAllInbound = true;
  firewallAdvice a = adviseFirewall(f, kKivoPort);
  EXPECT_EQ(a.reason, "all-blocked");
  EXPECT_FALSE(a.fix) << "the script does not lift a block of everything";

  f = windowsOn(kProfilePublic);
  f.profiles[2].enabled = false;
  EXPECT_EQ(adviseFirewall(f, kKivoPort).state, "open");

  f = windowsOn(kProfilePublic);
  f.profiles[2].defaultAllowsInbound = true;
  EXPECT_EQ(adviseFirewall(f, kKivoPort).state, "open");

  // a Public network is said, with its other way out
  f = windowsOn(kProfilePublic);
  // Only when Public is active does the detail mention it; with Domain active the word does not
  // appear at all.
  EXPECT_NE(adviseFirewall(f, kKivoPort).detail.find("marked Public"), std::string::npos);
  f = windowsOn(kProfileDomain);
  EXPECT_EQ(adviseFirewall(f, kKivoPort).detail.find("Public"), std::string::npos);

  // nothing runs, or it runs but its rules can't be read
  EXPECT_EQ(adviseFirewall(firewallFacts{}, kKivoPort).state, "off");
  // any user may read Windows' rules: failing to is no sign of a block
  f = windowsOn(kProfilePublic);
  // Unreadable Windows rules give "unknown" with no text, unlike ufw further down, where the same
  // failure gives "maybe".
  f.rulesRead = false;
  EXPECT_EQ(adviseFirewall(f, kKivoPort).state, "unknown");
  EXPECT_EQ(adviseFirewall(f, kKivoPort).text, "");
}

// Of the six tuple lines, parseUfwRules yields five: the "route:allow" tuple is not kept and the
// raw "-A" line is no tuple, so indices 0 to 4 are deny 8765, allow 8765, allow 22, allow_log
// 8000:9000 and the outbound reject.
TEST(firewallAdvice, linuxFirstMatchWins) {
  std::string rules =
      "*filter\n"
      "### RULES ###\n"
      "\n"
      "### tuple ### deny tcp 8765 0.0.0.0/0 any 0.0.0.0/0 in\n"
      "-A ufw-user-input -p tcp --dport 8765 -j DROP\n"
      "### tuple ### allow tcp 8765 0.0.0.0/0 any 0.0.0.0/0 in\n"
      "### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 OpenSSH - in\n"
      "### tuple ### route:allow tcp 8765 0.0.0.0/0 any 0.0.0.0/0 in\n"
      "### tuple ### allow_log any 8000:9000 0.0.0.0/0 any 192.168.1.0/24 in\n"
      "### tuple ### reject udp 47821 0.0.0.0/0 any 0.0.0.0/0 out\n"
      "### END RULES ###\n";
  auto parsed = parseUfwRules(rules);
  ASSERT_EQ(parsed.size(), 5u);
  EXPECT_FALSE(parsed[0].allow);
  EXPECT_EQ(parsed[0].protocol, kProtoTCP);
  EXPECT_EQ(parsed[0].localPorts, "8765");
  EXPECT_EQ(parsed[1].localPorts, "8765");
  EXPECT_EQ(parsed[2].localPorts, "22");
  EXPECT_TRUE(parsed[2].inbound);
  EXPECT_TRUE(parsed[3].allow);
  EXPECT_EQ(parsed[3].protocol, kProtoAny);
  // ufw writes a range with a colon; portListHas reads "8000:9000" as including 8765 but not 7999.
  EXPECT_FALSE(portListHas(parsed[3].localPorts, 7999));
  EXPECT_TRUE(portListHas(parsed[3].localPorts, 8765));
  EXPECT_FALSE(parsed[4].inbound);
  EXPECT_FALSE(parsed[4].allow);

  firewallFacts f;
  f.firewall = "ufw";
  f.rulesRead = true;
  // With firstMatchWins the order of the rules decides, so the deny ahead of the allow blocks,
  // whereas on Windows a Block wins regardless of position.
  f.firstMatchWins = true;
  f.activeProfiles = kProfileAll;
  f.profiles = {fwProfile{}};
  f.program = "/usr/bin/kivo";
  f.rules = parsed;
  firewallAdvice a = adviseFirewall(f, kKivoPort);
  EXPECT_EQ(a.state, "blocked");
  EXPECT_EQ(a.reason, "block-rule");
  EXPECT_EQ(a.text, "The firewall (ufw) blocks phones on this network");
  EXPECT_TRUE(a.fix);

  // the allow first (as the script leaves it)
  std::swap(f.rules[0], f.rules[1]);
  EXPECT_EQ(adviseFirewall(f, kKivoPort).state, "open");
  f.rules.clear();
  EXPECT_EQ(adviseFirewall(f, kKivoPort).reason, "no-rule");
  // Only the DEFAULT_INPUT_POLICY line counts and the comment line is skipped; "ACCEPT" makes the
  // one profile allow inbound, so no rule is needed.
  f.profiles[0].defaultAllowsInbound = ufwDefaultAllows("# comment\nDEFAULT_INPUT_POLICY=\"ACCEPT\"\n");
  EXPECT_EQ(adviseFirewall(f, kKivoPort).state, "open");
  EXPECT_FALSE(ufwDefaultAllows("DEFAULT_INPUT_POLICY=\"DROP\"\n"));
  EXPECT_FALSE(ufwDefaultAllows(""));
  // ufw's rules file is root's: a user's program learns only that it is on and drops by default
  f.profiles[0].defaultAllowsInbound = false;
  // ufw stays on and drops by default, so unreadable rules still give "maybe" with a fix offered.
  f.rulesRead = false;
  a = adviseFirewall(f, kKivoPort);
  EXPECT_EQ(a.state, "maybe");
  EXPECT_EQ(a.text, "The firewall (ufw) may block phones on this network");
  EXPECT_TRUE(a.fix);

  // firewalld lists "port/protocol" entries separated by spaces; only the middle range 8000-8800
  // covers 8765.
  auto ports = parseFirewalldPorts("22/tcp 8000-8800/tcp 47821/udp\n");
  ASSERT_EQ(ports.size(), 3u);
  f = firewallFacts{};
  f.firewall = "firewalld";
  f.rulesRead = true;
  f.activeProfiles = kProfileAll;
  f.profiles = {fwProfile{}};
  // Without that range no rule names the port, so the result is "no-rule".
  f.rules = {ports[0], ports[2]};
  EXPECT_EQ(adviseFirewall(f, kKivoPort).reason, "no-rule");
  f.rules = ports;
  EXPECT_EQ(adviseFirewall(f, kKivoPort).state, "open");
}

TEST(firewallAdvice, nftablesInputChains) {
  // The input chain's policy is the parameter; the output chain's drop plays no part, and the
  // three fixed input rules accept established traffic, loopback and TCP 22 but never 8765.
  auto ruleset = [](const std::string& inputRules, const std::string& policy = "drop") {
    return R"({"nftables":[{"metainfo":{"version":"1.0.6"}},{"table":{"family":"inet","name":"filter","handle":1}},)"
           R"({"chain":{"family":"inet","table":"filter","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":")" +
           policy + R"("}},)"
           R"({"chain":{"family":"inet","table":"filter","name":"output","handle":2,"type":"filter","hook":"output","prio":0,"policy":"drop"}},)"
           R"({"rule":{"family":"inet","table":"filter","chain":"input","handle":3,"expr":[{"match":{"op":"in","left":{"ct":{"key":"state"}},"right":["established","related"]}},{"accept":null}]}},)"
           R"({"rule":{"family":"inet","table":"filter","chain":"input","handle":4,"expr":[{"match":{"op":"==","left":{"meta":{"key":"iifname"}},"right":"lo"}},{"accept":null}]}},)"
           R"({"rule":{"family":"inet","table":"filter","chain":"input","handle":5,"expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":22}},{"accept":null}]}})" +
           inputRules + "]}";
  };
  // Each added rule starts with a comma to follow the last fixed rule, and a counter sits between
  // the match and the verdict, so the verdict must be found past other expressions.
  auto tcpRule = [](const std::string& right, const std::string& verdict) {
    return R"(,{"rule":{"family":"inet","table":"filter","chain":"input","handle":9,"expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":)" +
           right + R"(}},{"counter":{"packets":0,"bytes":0}},{")" + verdict + R"(":null}]}})";
  };
  struct {
    const char* name;
    std::string json;
    const char* state;
  } rows[] = {
      {"policy drop, only ssh let in", ruleset(""), "blocked"},
      {"a set holding the port", ruleset(tcpRule(R"({"set":[8765,47821]})", "accept")), "open"},
      {"a range dropping it first", ruleset(tcpRule(R"({"range":[8000,9000]})", "drop") + tcpRule("8765", "accept")),
       "blocked"},
      {"policy accept", ruleset("", "accept"), "open"},
      {"policy accept, the port rejected", ruleset(tcpRule("8765", "reject"), "accept"), "blocked"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    firewallFacts f;
    // parseNftRuleset fills the facts for the given port itself, so the rows only check its state
    // and that no fix is offered.
    ASSERT_TRUE(parseNftRuleset(r.json, kKivoPort, &f));
    firewallAdvice a = adviseFirewall(f, kKivoPort);
    EXPECT_EQ(a.state, r.state);
    // no script of ours rewrites nftables' own rules
    EXPECT_FALSE(a.fix);
  }
  // Parsing fails on a ruleset with no chain, on text that is not JSON, and on "nftables" that is
  // not an array.
  firewallFacts none;
  EXPECT_FALSE(parseNftRuleset(R"({"nftables":[{"metainfo":{}}]})", kKivoPort, &none));
  EXPECT_FALSE(parseNftRuleset("not json", kKivoPort, &none));
  EXPECT_FALSE(parseNftRuleset(R"({"nftables":5})", kKivoPort, &none));
}

// This is the reader the route test installs: Windows with Public active and the two Block rules,
// which advise "blocked" for "block-rule".
firewallFacts blockedByPrompt() {
  firewallFacts f = windowsOn(kProfilePublic);
  f.rules = cancelledPrompt();
  return f;
}

class firewallRouteTest : public routesServerTest {
 protected:
  // The fixture is given the key that the route must see in "k" before it answers.
  firewallRouteTest() : routesServerTest("Fw-Key-12345") {}
  // Clearing the reader before the base TearDown keeps the installed one from being used by later
  // tests.
  void TearDown() override {
    setFirewallReader(nullptr);
    routesServerTest::TearDown();
  }
};

TEST_F(firewallRouteTest, theLaptopViewIsToldInPlainWords) {
  setFirewallReader(blockedByPrompt);
  reply r = call(srv->port, "GET", "/api/firewall?k=" + key);
  EXPECT_EQ(r.status, 200);
  // Parsing without exceptions turns a bad body into a discarded value, so the checks below fail
  // instead of the test throwing.
  json v = json::parse(r.body, nullptr, false);
  EXPECT_EQ(v["state"], "blocked");
  EXPECT_EQ(v["reason"], "block-rule");
  EXPECT_EQ(v["text"], "Windows Firewall blocks phones on this network");
  EXPECT_EQ(v["fix"], true);
  // Without the key the route refuses with 403 whatever the reader returns.
  EXPECT_EQ(call(srv->port, "GET", "/api/firewall").status, 403);
}

}  // namespace
