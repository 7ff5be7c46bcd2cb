/*
 * Turns facts read about the system firewall into advice for the page and the log: whether phones
 * can reach the service port, why not, and whether a script can fix it. adviseFirewall looks at
 * every profile that is active on the laptop, judgeProfile decides each one from the rules, and
 * the worst verdict picks the reason and the wording. The reader sits behind gReader, so tests can
 * swap it and a reset puts readFirewall back. handleFirewall and the start-up log both read the
 * facts afresh; the log does it on a detached thread, so start-up does not wait for the read.
 */
#include "api/firewall.h"

#include "base/globals.h"
#include "base/log.h"
#include "base/resets.h"
#include "http/reply.h"

#include <atomic>
#include <charconv>
#include <thread>

namespace kivo {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool number(std::string_view s, long* v) {
  s = trimmed(s);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

// Folds ASCII case and turns "/" into "\", so two spellings of a Windows path compare equal; other
// bytes compare as they are.
char folded(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c == '/' ? '\\' : c;
}

bool ruleTakes(const fwRule& r, unsigned profile, uint16_t port, const std::string& program) {
  return r.enabled && r.inbound && (r.profiles & profile) != 0 &&
         (r.protocol == kProtoTCP || r.protocol == kProtoAny) && portListHas(r.localPorts, port) &&
         sameProgram(r.program, program);
}

enum class verdict { open, blockRule, noRule, allBlocked };

// A disabled profile lets everything in, and block-all beats any rule. With firstMatchWins, the
// first rule that applies decides. Otherwise, any matching block rule wins wherever it sits in the
// list. With no matching rule at all, the profile's inbound default decides.
verdict judgeProfile(const firewallFacts& f, const fwProfile& p, uint16_t port) {
  if (!p.enabled) return verdict::open;
  if (p.blockAllInbound) return verdict::allBlocked;
  bool allowed = false;
  for (auto const& r : f.rules) {
    if (!ruleTakes(r, p.type, port, f.program)) continue;
    if (f.firstMatchWins) return r.allow ? verdict::open : verdict::blockRule;
    if (!r.allow) return verdict::blockRule;
    allowed = true;
  }
  if (allowed || p.defaultAllowsInbound) return verdict::open;
  return verdict::noRule;
}

const char* const kWindowsFirewall = "Windows Firewall";

std::string headline(const firewallFacts& f, const char* what) {
  if (f.firewall == kWindowsFirewall) return f.firewall + " " + what + " phones on this network";
  return "The firewall (" + f.firewall + ") " + what + " phones on this network";
}

std::atomic<firewallFacts (*)()> gReader{readFirewall};

}  // namespace

bool portListHas(std::string_view list, uint16_t port) {
  list = trimmed(list);
  // An empty list or a wildcard covers every port.
  if (list.empty() || list == "*" || list == "Any" || list == "any") return true;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // nftables and ufw write ranges with a colon, Windows with a dash
    size_t dash = item.find_first_of("-:");
    // An item that isn't a number or a range of two numbers matches nothing. For example,
    // "8080-8090" or "8080:8090" takes port 8085, because lo 8080 <= 8085 <= 8090.
    long lo = 0, hi = 0;
    if (dash == std::string_view::npos) {
      if (number(item, &lo) && lo == port) return true;
    } else if (number(item.substr(0, dash), &lo) && number(item.substr(dash + 1), &hi) && lo <= port && port <= hi) {
      return true;
    }
  }
  return false;
}

bool sameProgram(std::string_view rulePath, std::string_view program) {
  rulePath = trimmed(rulePath);
  // An empty or "*" program means the rule covers every program.
  if (rulePath.empty() || rulePath == "*") return true;
  if (rulePath.size() != program.size()) return false;
  for (size_t i = 0; i < rulePath.size(); ++i)
    if (folded(rulePath[i]) != folded(program[i])) return false;
  return true;
}

firewallAdvice adviseFirewall(const firewallFacts& f, uint16_t port) {
  firewallAdvice a;
  if (f.firewall.empty()) {
    a.state = "off";
    return a;
  }
  bool windows = f.firewall == kWindowsFirewall;
  // every network the laptop is on counts: the phone may be on any of them
  std::vector<const fwProfile*> active;
  for (auto const& p : f.profiles)
    if ((p.type & f.activeProfiles) != 0) active.push_back(&p);
  if (active.empty()) {
    a.state = "unknown";
    return a;
  }
  if (!f.rulesRead) {
    // Windows lets every user read its rules: not reading them is a failure, not a hint
    if (windows) {
      a.state = "unknown";
      return a;
    }
    bool guarded = false;
    // Guarded means at least one active profile is on and would keep out traffic that no rule lets
    // in.
    for (auto* p : active) guarded = guarded || (p->enabled && (p->blockAllInbound || !p->defaultAllowsInbound));
    if (!guarded) {
      a.state = "open";
      return a;
    }
    a.state = "maybe";
    a.text = headline(f, "may block");
    a.detail = "It is on and its rules can only be read with administrator rights. If phones can't connect, "
               "let Kivo in.";
    // Only ufw and firewalld are offered a fix here.
    a.fix = f.firewall == "ufw" || f.firewall == "firewalld";
    return a;
  }
  verdict worst = verdict::open;
  bool onPublic = false;
  for (auto* p : active) {
    verdict v = judgeProfile(f, *p, port);
    // onPublic records whether a non-open verdict came from a Public profile; only the Windows
    // no-rule text uses it.
    if (v != verdict::open) onPublic = onPublic || (p->type & kProfilePublic) != 0;
    // a block that no script of ours lifts outweighs one that it does
    if (v == verdict::allBlocked || (v == verdict::blockRule && worst != verdict::allBlocked) ||
        (v == verdict::noRule && worst == verdict::open))
      worst = v;
  }
  if (worst == verdict::open) {
    a.state = "open";
    return a;
  }
  a.state = "blocked";
  a.text = headline(f, "blocks");
  a.fix = true;
  std::string ports = "TCP port " + std::to_string(port);
  switch (worst) {
    case verdict::allBlocked:
      a.reason = "all-blocked";
      // Block-all is never offered a fix, because a rule can't get past it.
      a.fix = false;
      a.detail = windows ? "It is set to block all incoming connections here. Turn that off in Windows Security "
                           "\u2192 Firewall & network protection to let phones in."
                         : "It drops every incoming connection here.";
      break;
    case verdict::blockRule:
      a.reason = "block-rule";
      a.detail = windows ? "A rule blocks Kivo, often left when Windows asked about Kivo and the question was "
                           "cancelled. It wins over any rule that allows Kivo, so it has to go."
                         : "A rule drops " + ports + ".";
      break;
    default:
      a.reason = "no-rule";
      if (windows && onPublic) {
        a.detail = "This network is marked Public and no rule lets Kivo in. Let Kivo in here, or mark the "
                   "network Private in Windows Settings.";
      } else {
        a.detail = windows ? "No rule lets Kivo in on this network." : "No rule lets " + ports + " in.";
      }
      break;
  }
  // nftables rules are the system's own text: no script of ours rewrites them
  if (f.firewall == "nftables") {
    a.fix = false;
    a.detail += " Allow " + ports + " in the nftables rules.";
  }
  return a;
}

ojson firewallJSON(const firewallAdvice& a) {
  ojson o = ojson::object();
  o["state"] = a.state;
  o["reason"] = a.reason;
  o["text"] = a.text;
  o["detail"] = a.detail;
  o["fix"] = a.fix;
  return o;
}

// Passing null puts the real reader back.
void setFirewallReader(firewallFacts (*reader)()) { gReader = reader ? reader : readFirewall; }

void handleFirewall(request&, response& w) {
  writeJSON(w, firewallJSON(adviseFirewall(gReader.load()(), static_cast<uint16_t>(kPort))));
}

void logFirewallAtStart() {
  std::thread([] {
    firewallFacts f = gReader.load()();
    firewallAdvice a = adviseFirewall(f, static_cast<uint16_t>(kPort));
    if (!f.error.empty()) logLine("firewall: %s", f.error.c_str());
    if (!a.text.empty()) logLine("firewall: %s. %s", a.text.c_str(), a.detail.c_str());
  }).detach();
}

namespace {
// The reset hook restores readFirewall after tests have swapped the reader.
const bool registered = onReset([] { setFirewallReader(nullptr); });
}

}  // namespace kivo
