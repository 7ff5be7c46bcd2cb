// What makes the file manager offer "Send to phone with Kivo": the Windows shortcut script and
// registry runs, the Windows command-line quoting they go through, and the Linux desktop entry and
// file-manager script. Builders only; installSendTo (pick.h) writes or runs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

inline constexpr const char* kMenuText = "Send to phone with Kivo";
inline constexpr const char* kMenuKey = "HKCU\\Software\\Classes\\*\\shell\\Kivo";

// The PowerShell script that (re)writes the Send To shortcut lnk to exe.
std::string sendToScript(const std::string& lnk, const std::string& exe);
// "powershell" and its arguments for that script.
std::vector<std::string> sendToArgs(const std::string& script);
// The three "reg" runs (program first) of the right-click menu entry, in order.
std::vector<std::vector<std::string>> contextMenuRuns(const std::string& exe);
// The command the menu entry runs: exe and %1, each in double quotes.
std::string contextMenuCommand(const std::string& exe);


// The desktop entry that starts exe with the chosen files and folders; "" when exe cannot be
// written in one (control characters).
std::string desktopEntry(const std::string& exe);
// The file manager's script that starts exe with the selected paths.
std::string nautilusScript(const std::string& exe);

}  // namespace kivo
