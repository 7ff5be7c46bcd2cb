// The Linux firewalls, first the one that manages the others' rules: ufw (its files; the rules
// file is root's alone, so a user's program mostly learns only that it is on), then firewalld (its
// command answers any user), then plain nftables rules (readable by root only).
#include "api/firewall.h"

#include "api/update.h"
#include "base/globals.h"
#include "base/jsonfile.h"
#include "platform/shell.h"

namespace kivo {

namespace {

bool ufwOn(const std::string& conf) {
  std::string text;
  if (!readFile(conf, &text)) return false;
  for (size_t at = 0; (at = text.find("ENABLED=", at)) != std::string::npos; at += 8) {
    if (at != 0 && text[at - 1] != '\n') continue;
    return text.compare(at + 8, 3, "yes") == 0;
  }
  return false;
}

std::string firstLine(const std::string& s) {
  std::string line = s.substr(0, s.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

firewallFacts readFirewall() {
  firewallFacts f;
  std::string err;
  f.program = exePath(&err);
  fwProfile one;
  f.activeProfiles = kProfileAll;

  if (ufwOn("/etc/ufw/ufw.conf")) {
    f.firewall = "ufw";
    f.firstMatchWins = true;
    std::string defaults, rules;
    readFile("/etc/default/ufw", &defaults);
    one.defaultAllowsInbound = ufwDefaultAllows(defaults);
    f.profiles = {one};
    if (readFile("/etc/ufw/user.rules", &rules)) {
      f.rules = parseUfwRules(rules);
      f.rulesRead = true;
    }
    return f;
  }

  std::string state;
  if (runCapture({"firewall-cmd", "--state"}, &state) == 0) {
    f.firewall = "firewalld";
    std::string zone, ports;
    runCapture({"firewall-cmd", "--get-default-zone"}, &zone);
    // the one zone whose target lets in what no rule names
    one.defaultAllowsInbound = firstLine(zone) == "trusted";
    f.profiles = {one};
    if (runCapture({"firewall-cmd", "--list-ports"}, &ports) == 0) {
      f.rules = parseFirewalldPorts(ports);
      f.rulesRead = true;
    }
    return f;
  }

  std::string ruleset;
  if (runCapture({"nft", "-j", "list", "ruleset"}, &ruleset) == 0 &&
      parseNftRuleset(ruleset, static_cast<uint16_t>(kPort), &f))
    return f;
  return firewallFacts{};
}

}  // namespace kivo
