// The Linux firewalls' rules read from what they keep or print without words: ufw's tuples,
// firewalld's port list and nftables' JSON.
#include "api/firewall.h"

#include <sstream>

namespace kivo {

namespace {

// Splits on runs of whitespace, so leading, trailing or doubled spaces give no empty words, and an
// empty or blank line gives an empty vector.
std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Only the exact words "tcp" and "udp" narrow a rule, so "any" or any other name counts as every
// protocol.
int protocolOf(const std::string& p) {
  if (p == "tcp") return kProtoTCP;
  if (p == "udp") return kProtoUDP;
  return kProtoAny;
}

// Does one nftables value (a number, a range, a set of them) hold v?
bool nftHolds(const json& right, long v) {
  if (right.is_number_integer()) return right.get<long>() == v;
  if (right.is_object()) {
    // A range counts only with exactly two integer bounds and takes both ends, so
    // {"range":[8000,9000]} holds 8765 and 9000; any other object shape holds nothing.
    if (auto r = right.find("range"); r != right.end() && r->is_array() && r->size() == 2 &&
                                      (*r)[0].is_number_integer() && (*r)[1].is_number_integer())
      return (*r)[0].get<long>() <= v && v <= (*r)[1].get<long>();
    // Sets recurse, so a set of numbers and ranges holds v when any member does.
    if (auto s = right.find("set"); s != right.end() && s->is_array()) {
      for (auto const& e : *s)
        if (nftHolds(e, v)) return true;
    }
  }
  return false;
}

// The text counterpart of nftHolds: a string matches exactly, an array or a "set" matches when any
// member does, and numbers never match, which is why the l4proto check asks both.
bool nftHoldsText(const json& right, const char* word) {
  if (right.is_string()) return right.get<std::string>() == word;
  if (right.is_array()) {
    for (auto const& e : right)
      if (nftHoldsText(e, word)) return true;
  }
  if (right.is_object()) {
    if (auto s = right.find("set"); s != right.end()) return nftHoldsText(*s, word);
  }
  return false;
}

// unsure marks a condition that can't be judged for a phone's new TCP connection to the port; such
// a rule is passed over rather than taken either way.
enum class take { yes, no, unsure };

// Whether a new TCP connection to the port from a phone meets one match. Matches on anything else
// (an interface, an address) can't be judged from here: the rule is passed over.
take nftMatch(const json& m, uint16_t port) {
  // A missing key gives a null value, whose contains() is false, so a match without a usable left
  // side falls through to unsure.
  const json& left = m.value("left", json());
  const json& right = m.value("right", json());
  std::string op = m.value("op", std::string("=="));
  // Operators such as "!=" or "<" are not weighed at all, so they count as unsure.
  if (op != "==" && op != "in") return take::unsure;
  if (left.contains("payload")) {
    const json& p = left["payload"];
    std::string proto = p.value("protocol", std::string());
    // "th" is the transport header of either protocol, so a dport test on it is decided by the
    // port just as a tcp one is; other tcp fields stay unsure, and a UDP test can't meet a TCP
    // connection.
    if ((proto == "tcp" || proto == "th") && p.value("field", std::string()) == "dport")
      return nftHolds(right, port) ? take::yes : take::no;
    if (proto == "udp") return take::no;
    return take::unsure;
  }
  if (left.contains("meta")) {
    std::string key = left["meta"].value("key", std::string());
    if (key == "l4proto") return nftHoldsText(right, "tcp") || nftHolds(right, kProtoTCP) ? take::yes : take::no;
    // The address family is taken as met whatever it names.
    if (key == "nfproto") return take::yes;
    return take::unsure;
  }
  // A state test holds only when "new" is among its states, so an "established,related" rule
  // doesn't meet the connection.
  if (left.contains("ct") && left["ct"].value("key", std::string()) == "state")
    return nftHoldsText(right, "new") ? take::yes : take::no;
  return take::unsure;
}

}  // namespace

std::vector<fwRule> parseUfwRules(std::string_view userRules) {
  std::vector<fwRule> out;
  std::istringstream in{std::string(userRules)};
  const std::string mark = "### tuple ###";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, mark.size(), mark) != 0) continue;
    auto w = words(std::string_view(line).substr(mark.size()));
    // action proto dport dst sport src [dapp sapp] direction; "route:" rules forward, not in
    if (w.size() < 6 || w[0].rfind("route:", 0) == 0) continue;
    // Strips the suffix after '_', so "allow_log" and "deny_log" read as "allow" and "deny".
    std::string action = w[0].substr(0, w[0].find('_'));  // "allow_log" and the like
    fwRule r;
    r.name = "ufw " + line.substr(mark.size() + 1);
    // limit is an allow with a rate cap; every action but allow, limit, deny and reject is dropped
    // on the next line.
    r.allow = action == "allow" || action == "limit";
    if (!r.allow && action != "deny" && action != "reject") continue;
    r.protocol = protocolOf(w[1]);
    // "any" becomes "", which fwRule reads as every port; other port texts are kept as ufw wrote
    // them.
    r.localPorts = w[2] == "any" ? "" : w[2];
    // Direction is the last word whether or not the app fields are present; anything but "out"
    // counts as inbound.
    r.inbound = w.back() != "out";
    out.push_back(r);
  }
  return out;
}

bool ufwDefaultAllows(std::string_view defaults) {
  std::istringstream in{std::string(defaults)};
  for (std::string line; std::getline(in, line);) {
    // Only the first DEFAULT_INPUT_POLICY line decides; "ACCEPT" anywhere in it, quoted or not,
    // lets traffic in, so "DROP" or "REJECT" gives false.
    if (line.rfind("DEFAULT_INPUT_POLICY=", 0) != 0) continue;
    return line.find("ACCEPT") != std::string::npos;
  }
  return false;  // ufw's own default drops
}

// Each "port/proto" word becomes one rule left at the defaults (enabled, inbound, allow, every
// profile and program): "8000-8100/udp" gives ports "8000-8100" and UDP; words without a slash are
// skipped.
std::vector<fwRule> parseFirewalldPorts(std::string_view ports) {
  std::vector<fwRule> out;
  for (auto const& w : words(ports)) {
    size_t slash = w.find('/');
    if (slash == std::string::npos) continue;
    fwRule r;
    r.name = "firewalld " + w;
    r.localPorts = w.substr(0, slash);
    r.protocol = protocolOf(w.substr(slash + 1));
    out.push_back(r);
  }
  return out;
}

bool parseNftRuleset(std::string_view text, uint16_t port, firewallFacts* f) {
  // Parsed without exceptions, so bad text yields a discarded value that is no object and returns
  // false.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) return false;
  // decided is set by the first rule that surely meets the packet with accept or drop; later rules
  // of that chain are skipped, as first-match order requires.
  struct chain {
    std::string family, table, name, policy;
    bool decided = false;
    bool allow = true;
  };
  std::vector<chain> chains;
  // Rules find their chain by family, table and chain name, so rules of chains not kept get
  // nullptr and only a chain listed earlier in the array can take them.
  auto find = [&](const json& o) -> chain* {
    for (auto& c : chains)
      if (c.family == o.value("family", "") && c.table == o.value("table", "") && c.name == o.value("chain", ""))
        return &c;
    return nullptr;
  };
  for (auto const& item : doc["nftables"]) {
    if (!item.is_object()) continue;
    if (auto c = item.find("chain"); c != item.end() && c->is_object()) {
      std::string family = c->value("family", "");
      // only what reaches this machine over IPv4 (or both families): bridges and outputs pass by
      if (c->value("hook", "") == "input" && (family == "ip" || family == "inet"))
        chains.push_back({family, c->value("table", ""), c->value("name", ""), c->value("policy", "accept")});
      continue;
    }
    auto r = item.find("rule");
    if (r == item.end() || !r->is_object()) continue;
    chain* c = find(*r);
    if (!c || c->decided || !r->contains("expr") || !(*r)["expr"].is_array()) continue;
    // all only falls: one no makes it no for good, an unsure holds unless a no follows, e.g. tcp
    // dport 8765 (yes) plus an interface match (unsure) leaves unsure.
    take all = take::yes;
    // The last verdict in the rule counts; reject is taken as drop, and jump, goto or return
    // decide nothing because their targets aren't followed.
    const char* verdict = nullptr;
    for (auto const& e : (*r)["expr"]) {
      if (!e.is_object()) continue;
      if (e.contains("match")) {
        take t = nftMatch(e["match"], port);
        if (t != take::yes) all = t == take::no || all == take::no ? take::no : take::unsure;
      } else if (e.contains("accept")) {
        verdict = "accept";
      } else if (e.contains("drop") || e.contains("reject")) {
        verdict = "drop";
      } else if (e.contains("jump") || e.contains("goto") || e.contains("return")) {
        verdict = "other";
      }
    }
    if (all != take::yes || !verdict || std::string(verdict) == "other") continue;
    c->decided = true;
    c->allow = std::string(verdict) == "accept";
  }
  if (chains.empty()) return false;
  f->firewall = "nftables";
  f->rulesRead = true;
  f->activeProfiles = kProfileAll;
  // One profile for everything, on, not blocking all and letting in by default, so only the
  // per-chain rules below decide.
  f->profiles = {fwProfile{kProfileAll, true, false, true}};
  for (auto const& c : chains) {
    fwRule rule;
    // One rule per chain: its deciding rule's verdict, else its policy, named with " policy", and
    // only "drop" blocks, e.g. an inet filter input chain with policy drop and no decided rule
    // gives a blocking rule on the port.
    rule.name = "nftables " + c.family + " " + c.table + " " + c.name + (c.decided ? "" : " policy");
    rule.allow = c.decided ? c.allow : c.policy != "drop";
    rule.protocol = kProtoTCP;
    rule.localPorts = std::to_string(port);
    f->rules.push_back(rule);
  }
  return true;
}

}  // namespace kivo
