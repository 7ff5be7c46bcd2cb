// Windows Firewall's rules and profiles through its COM policy object, which any user may read
// (changing them needs the elevated script). On a real Windows the first start of a program that
// listens asks the user; a cancelled question leaves inbound Block rules for the exe (TCP and UDP,
// for the profiles left unticked), and those win over every Allow rule. Wine's policy object has
// no rules to give, so there the rules count as unreadable.
#include "api/firewall.h"

#include "api/update.h"
#include "platform/wintext.h"

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

namespace kivo {

namespace {

// HNetCfg.FwPolicy2
const CLSID kPolicyClass = {0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};

template <class T>
struct comRef {
  T* p = nullptr;
  ~comRef() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** put() { return &p; }
};

std::string text(BSTR b) {
  if (!b) return "";
  std::string s = narrow(std::wstring(b, SysStringLen(b)));
  SysFreeString(b);
  return s;
}

fwRule ruleOf(INetFwRule* r) {
  fwRule out;
  BSTR b = nullptr;
  if (SUCCEEDED(r->get_Name(&b))) out.name = text(b);
  b = nullptr;
  if (SUCCEEDED(r->get_ApplicationName(&b))) out.program = text(b);
  // rules made by policies and installers name folders as %ProgramFiles%\...
  if (out.program.find('%') != std::string::npos) {
    std::wstring w = wide(out.program);
    DWORD n = ExpandEnvironmentStringsW(w.c_str(), nullptr, 0);
    if (n > 0) {
      std::wstring full(n, L'\0');
      if (ExpandEnvironmentStringsW(w.c_str(), full.data(), n) == n) out.program = narrow(full.c_str());
    }
  }
  b = nullptr;
  if (SUCCEEDED(r->get_LocalPorts(&b))) out.localPorts = text(b);
  VARIANT_BOOL on = VARIANT_FALSE;
  out.enabled = SUCCEEDED(r->get_Enabled(&on)) && on != VARIANT_FALSE;
  NET_FW_RULE_DIRECTION dir = NET_FW_RULE_DIR_OUT;
  out.inbound = SUCCEEDED(r->get_Direction(&dir)) && dir == NET_FW_RULE_DIR_IN;
  NET_FW_ACTION act = NET_FW_ACTION_ALLOW;
  if (SUCCEEDED(r->get_Action(&act))) out.allow = act == NET_FW_ACTION_ALLOW;
  long profiles = 0;
  if (SUCCEEDED(r->get_Profiles(&profiles))) out.profiles = static_cast<unsigned>(profiles);
  long proto = kProtoAny;
  if (SUCCEEDED(r->get_Protocol(&proto))) out.protocol = static_cast<int>(proto);
  return out;
}

void readRules(INetFwPolicy2* policy, firewallFacts* f) {
  comRef<INetFwRules> rules;
  comRef<IUnknown> unk;
  comRef<IEnumVARIANT> items;
  if (FAILED(policy->get_Rules(rules.put())) || !rules.p || FAILED(rules->get__NewEnum(unk.put())) || !unk.p ||
      FAILED(unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(items.put()))) || !items.p) {
    f->error = "its rules can't be read";
    return;
  }
  VARIANT v;
  VariantInit(&v);
  ULONG got = 0;
  while (items->Next(1, &v, &got) == S_OK && got == 1) {
    if (v.vt == VT_DISPATCH && v.pdispVal) {
      comRef<INetFwRule> rule;
      if (SUCCEEDED(v.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(rule.put()))) &&
          rule.p)
        f->rules.push_back(ruleOf(rule.p));
    }
    VariantClear(&v);
  }
  f->rulesRead = true;
}

}  // namespace

firewallFacts readFirewall() {
  firewallFacts f;
  std::string err;
  f.program = exePath(&err);
  // an HTTP thread has no apartment of its own yet; the policy object lives in either kind
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    comRef<INetFwPolicy2> policy;
    HRESULT hr = CoCreateInstance(kPolicyClass, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                  reinterpret_cast<void**>(policy.put()));
    long current = 0;
    const char* step = "its policy object";
    if (SUCCEEDED(hr) && policy.p) {
      step = "the active profiles";
      hr = policy->get_CurrentProfileTypes(&current);
    }
    if (FAILED(hr) || !policy.p) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
      f.error = std::string("Windows Firewall can't tell ") + step + ": error " + code;
    } else {
      f.firewall = "Windows Firewall";
      f.activeProfiles = static_cast<unsigned>(current);
      for (unsigned type : {kProfileDomain, kProfilePrivate, kProfilePublic}) {
        auto t = static_cast<NET_FW_PROFILE_TYPE2>(type);
        fwProfile p;
        p.type = type;
        VARIANT_BOOL on = VARIANT_TRUE, all = VARIANT_FALSE;
        policy->get_FirewallEnabled(t, &on);
        policy->get_BlockAllInboundTraffic(t, &all);
        NET_FW_ACTION dflt = NET_FW_ACTION_BLOCK;
        policy->get_DefaultInboundAction(t, &dflt);
        p.enabled = on != VARIANT_FALSE;
        p.blockAllInbound = all != VARIANT_FALSE;
        p.defaultAllowsInbound = dflt == NET_FW_ACTION_ALLOW;
        f.profiles.push_back(p);
      }
      readRules(policy.p, &f);
    }
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return f;
}

}  // namespace kivo
