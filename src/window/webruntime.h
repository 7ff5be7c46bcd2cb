// Finding the Windows web view runtime without its SDK's loader library: which DLLs to try, in
// order, from what the registry says; and which interfaces the window's completion objects answer.
// Pure logic: the registry reads and the loading are the window's (ui_windows.cpp).
#pragma once

#include "platform/comid.h"

#include <string>
#include <vector>

namespace kivo {

// The runtime's product code, under EdgeUpdate\Clients (presence, value "pv") and
// EdgeUpdate\ClientState (its folder, value "EBWebView"), read in the 32-bit registry view.
inline constexpr const char* kWebViewClientsKey =
    "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* kWebViewClientStateKey =
    "Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* kLoaderName = "WebView2Loader.dll";
// The loader's entry: (browserFolder, userDataFolder, options, handler).
inline constexpr const char* kLoaderEntry = "CreateCoreWebView2EnvironmentWithOptions";
// The runtime's own entry: (bool, int runtimeType, userDataFolder, options, handler).
inline constexpr const char* kRuntimeEntry = "CreateWebViewEnvironmentWithOptionsInternal";

// What one registry hive (the current user's or the machine's) holds; empty when absent.
struct webViewInstall {
  std::string pv;         // the installed version under Clients
  std::string ebWebView;  // the runtime's version folder under ClientState
};

enum class webViewDllKind { loader, runtime };
struct webViewDll {
  webViewDllKind kind;
  std::string path;  // absolute, backslashes
};

// The DLLs to try, in order: the loader beside the executable (exeFolder, "" when unknown), then
// the runtime of the current user, then the machine's. A hive counts only when its version is
// there (neither empty nor 0.0.0.0) and its folder is an absolute path. Empty: no web view here.
std::vector<webViewDll> webViewCandidates(const std::string& exeFolder, const webViewInstall& user,
                                          const webViewInstall& machine);

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
inline constexpr interfaceId kEnvironmentCompletedId{
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
inline constexpr interfaceId kControllerCompletedId{
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// ICoreWebView2ProcessFailedEventHandler
inline constexpr interfaceId kProcessFailedHandlerId{
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};

}  // namespace kivo
