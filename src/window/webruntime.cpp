#include "window/webruntime.h"

#include "platform/fspath.h"
#include "platform/utf8.h"


namespace kivo {

namespace {

// A drive path (C:\...) or a share (\\server\...): a relative one would be looked up along the
// DLL search path, where any folder could answer for it.
bool isAbsolute(const std::string& p) {
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      p[2] == '\\')
    return true;
  return p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\' && p[2] != '?' && p[2] != '.';
}

// Without its version the runtime is not installed (an uninstall leaves the folder value behind).
bool installed(const webViewInstall& in) { return !in.pv.empty() && in.pv != "0.0.0.0"; }

std::string runtimeDll(const webViewInstall& in) {
  if (!installed(in)) return "";
  std::string folder = backslashed(std::string(trimSpace(in.ebWebView)));
  if (!isAbsolute(folder)) return "";
  while (folder.back() == '\\') folder.pop_back();
  return folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

}  // namespace

std::vector<webViewDll> webViewCandidates(const std::string& exeFolder, const webViewInstall& user,
                                          const webViewInstall& machine) {
  std::vector<webViewDll> out;
  std::string here = backslashed(exeFolder);
  if (isAbsolute(here)) {
    if (here.back() != '\\') here += '\\';
    out.push_back({webViewDllKind::loader, here + kLoaderName});
  }
  for (const webViewInstall* in : {&user, &machine}) {
    std::string dll = runtimeDll(*in);
    if (dll.empty()) continue;
    bool seen = false;
    for (auto const& c : out) seen = seen || c.path == dll;
    if (!seen) out.push_back({webViewDllKind::runtime, dll});
  }
  return out;
}

}  // namespace kivo
