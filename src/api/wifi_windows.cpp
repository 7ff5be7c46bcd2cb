#include "api/wifi.h"

#include "api/netsh.h"
#include "api/wlan.h"
#include "platform/shell.h"
#include "platform/utf8.h"
#include "platform/wintext.h"

#include <windows.h>
#include <wlanapi.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kivo {

const char* const kOptimiseScriptName = ".optimise.ps1";
const char* const kOptimiseRefused = "You said No to the Windows prompt, so nothing was changed.";

namespace {

// The WLAN service's functions, from the system's own DLL, looked up once: a Windows without the
// service (a desktop with no Wi-Fi, a server) lacks it, and netsh answers for it there.
struct wlanApi {
  decltype(&WlanOpenHandle) open = nullptr;
  decltype(&WlanCloseHandle) close = nullptr;
  decltype(&WlanEnumInterfaces) interfaces = nullptr;
  decltype(&WlanQueryInterface) query = nullptr;
  decltype(&WlanGetNetworkBssList) bssList = nullptr;
  decltype(&WlanFreeMemory) free = nullptr;
};

template <class F>
void find(HMODULE dll, const char* name, F* out) {
  *out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

const wlanApi* wlan() {
  static const wlanApi api = [] {
    wlanApi a;
    HMODULE dll = LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return a;
    find(dll, "WlanOpenHandle", &a.open);
    find(dll, "WlanCloseHandle", &a.close);
    find(dll, "WlanEnumInterfaces", &a.interfaces);
    find(dll, "WlanQueryInterface", &a.query);
    find(dll, "WlanGetNetworkBssList", &a.bssList);
    find(dll, "WlanFreeMemory", &a.free);
    return a;
  }();
  bool whole = api.open && api.close && api.interfaces && api.query && api.bssList && api.free;
  return whole ? &api : nullptr;
}

// The connected access point's centre frequency, from the service's list of those in reach.
uint32_t centreOf(const wlanApi* api, HANDLE h, const GUID* id, const WLAN_CONNECTION_ATTRIBUTES* c) {
  DOT11_SSID ssid = c->wlanAssociationAttributes.dot11Ssid;
  PWLAN_BSS_LIST list = nullptr;
  if (api->bssList(h, id, &ssid, dot11_BSS_type_infrastructure, c->wlanSecurityAttributes.bSecurityEnabled, nullptr,
                   &list) != ERROR_SUCCESS || !list)
    return 0;
  uint32_t khz = 0;
  for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
    const WLAN_BSS_ENTRY& e = list->wlanBssEntries[i];
    if (std::memcmp(e.dot11Bssid, c->wlanAssociationAttributes.dot11Bssid, sizeof e.dot11Bssid) == 0) {
      khz = e.ulChCenterFrequency;
      break;
    }
  }
  api->free(list);
  return khz;
}

// The link through the WLAN service; false when the service can't be asked or knows no interface
// (then netsh is asked: under Wine the service is there but empty).
bool wlanLink(linkInfo* out) {
  const wlanApi* api = wlan();
  if (!api) return false;
  HANDLE h = nullptr;
  DWORD version = 0;
  if (api->open(2, nullptr, &version, &h) != ERROR_SUCCESS) return false;
  PWLAN_INTERFACE_INFO_LIST list = nullptr;
  bool answered = false;
  if (api->interfaces(h, nullptr, &list) == ERROR_SUCCESS && list && list->dwNumberOfItems > 0) {
    answered = true;
    wlanFacts first;
    first.description = narrow(list->InterfaceInfo[0].strInterfaceDescription);
    *out = linkFromWlan(first);
    for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
      const WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
      if (info.isState != wlan_interface_state_connected) continue;
      wlanFacts f;
      f.connected = true;
      f.description = narrow(info.strInterfaceDescription);
      DWORD size = 0;
      PWLAN_CONNECTION_ATTRIBUTES c = nullptr;
      WLAN_OPCODE_VALUE_TYPE type;
      if (api->query(h, &info.InterfaceGuid, wlan_intf_opcode_current_connection, nullptr, &size,
                     reinterpret_cast<PVOID*>(&c), &type) == ERROR_SUCCESS && c) {
        const DOT11_SSID& ssid = c->wlanAssociationAttributes.dot11Ssid;
        // the name's bytes are the access point's, mostly UTF-8; empty where reading it needs the
        // location permission (Windows 11 24H2): unknown, still connected
        f.ssid = validUTF8(std::string_view(reinterpret_cast<const char*>(ssid.ucSSID),
                                            std::min<ULONG>(ssid.uSSIDLength, sizeof ssid.ucSSID)));
        f.phyType = static_cast<int>(c->wlanAssociationAttributes.dot11PhyType);
        f.signalQuality = c->wlanAssociationAttributes.wlanSignalQuality;
        f.rxKbps = c->wlanAssociationAttributes.ulRxRate;
        f.txKbps = c->wlanAssociationAttributes.ulTxRate;
        f.centerKHz = centreOf(api, h, &info.InterfaceGuid, c);
        api->free(c);
      }
      *out = linkFromWlan(f);
      break;
    }
  }
  if (list) api->free(list);
  api->close(h, nullptr);
  return answered;
}

}  // namespace

linkInfo wifiLink() {
  linkInfo fromService;
  if (wlanLink(&fromService)) return fromService;
  std::string out;
  if (runCapture({"netsh", "wlan", "show", "interfaces"}, &out) != 0) {
    linkInfo r;
    r.Verdict = "unknown";
    r.Tip = "Couldn't read Wi-Fi status.";
    return r;
  }
  return parseNetsh(consoleText(out));
}

std::function<elevation()> startElevated(const std::string& script) {
  int r = shellExecute("runas", "powershell.exe",
                       "-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"" + script + "\"");
  elevation e = runasOutcome(r);
  if (e == elevation::unavailable) return {};
  // the consent prompt has been answered by now; only the result file tells the rest
  return [e] { return e; };
}

std::string optimiseScript(const optimisePaths& p, bool undo) { return "\xEF\xBB\xBF" + optimiseScriptWindows(p, undo); }

}  // namespace kivo
