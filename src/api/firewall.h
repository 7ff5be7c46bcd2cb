// Whether the laptop's firewall lets phones reach the port, said in plain words with the one fix:
// "/api/firewall". The facts come from the system (one reader per platform); the advice is a plain
// function of them.
#pragma once

#include "http/exchange.h"
#include "base/jsonfile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Windows' profile types; the Linux firewalls have the one profile kProfileAll.
inline constexpr unsigned kProfileDomain = 1, kProfilePrivate = 2, kProfilePublic = 4;
inline constexpr unsigned kProfileAll = 0x7fffffff;
inline constexpr int kProtoTCP = 6, kProtoUDP = 17, kProtoAny = 256;

struct fwRule {
  std::string name;
  bool enabled = true;
  bool inbound = true;
  bool allow = true;              // false: the rule blocks (drops or rejects)
  unsigned profiles = kProfileAll;
  int protocol = kProtoAny;
  std::string localPorts;         // "", "*" or "Any": every port; else "8765", "8000-9000", "80,443"
  std::string program;            // "" or "*": every program; else the program's path
};

struct fwProfile {
  unsigned type = kProfileAll;
  bool enabled = true;
  bool blockAllInbound = false;   // "block all incoming connections", whatever the rules say
  bool defaultAllowsInbound = false;
};

struct firewallFacts {
  std::string firewall;           // "Windows Firewall", "ufw", "firewalld", "nftables"; "" when none runs
  bool rulesRead = false;         // false: it runs, but its rules could not be read
  bool firstMatchWins = false;    // ufw and nftables: the first rule that matches decides; Windows:
                                  // a matching block rule wins over every allow rule
  unsigned activeProfiles = 0;    // the profiles of the networks the laptop is on
  std::vector<fwProfile> profiles;
  std::vector<fwRule> rules;
  std::string program;            // the running program's path
  std::string error;              // why the facts could not be read, for the log
};

struct firewallAdvice {
  std::string state;   // "open", "blocked", "maybe" (on, its rules unreadable), "off", "unknown"
  std::string reason;  // "block-rule", "no-rule", "all-blocked" when blocked
  std::string text;    // the headline the laptop view shows; "" when there is nothing to say
  std::string detail;
  bool fix = false;    // the elevated script can fix it
};

// Does a rule's port list take the port? Keywords such as "RPC" take none.
bool portListHas(std::string_view list, uint16_t port);
// Is it the same program, as Windows compares paths (any case, either slash)?
bool sameProgram(std::string_view rulePath, std::string_view program);
firewallAdvice adviseFirewall(const firewallFacts& f, uint16_t port);
ojson firewallJSON(const firewallAdvice& a);

// Readers of the Linux firewalls' own files and answers, language-free (ufw's and firewall-cmd's
// printed words are translated, their files and port lists are not).
// ufw's user.rules: its "### tuple ###" lines, in order.
std::vector<fwRule> parseUfwRules(std::string_view userRules);
// /etc/default/ufw: does DEFAULT_INPUT_POLICY let in what no rule names?
bool ufwDefaultAllows(std::string_view defaults);
// `firewall-cmd --list-ports`: "8765/tcp 8000-8100/udp".
std::vector<fwRule> parseFirewalldPorts(std::string_view ports);
// `nft -j list ruleset`: every base chain on the input hook must pass the port (a packet crosses
// each); false when there is no such chain. Fills rules with one rule a chain, as decided there.
bool parseNftRuleset(std::string_view json, uint16_t port, firewallFacts* f);

// The platform's reader.
firewallFacts readFirewall();

// Tests: a reader in place of the system's (nullptr restores it).
void setFirewallReader(firewallFacts (*reader)());

// "/api/firewall": the advice for the serving port, read anew.
void handleFirewall(request& r, response& w);
// At start: logs what the firewall does to the port, off the caller's thread.
void logFirewallAtStart();

}  // namespace kivo
