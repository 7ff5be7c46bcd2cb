// What makes the file manager offer "Send to phone with Kivo": the Windows registry values of the
// right-click menu, and the Linux desktop entry and file-manager script; and whether this start
// may register anything at all. Builders only; installSendTo (pick.h) writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

inline constexpr const char* kMenuText = "Send to phone with Kivo";
inline constexpr const char* kShortcutText = "Send to your phone with Kivo";
inline constexpr const char* kUnpackFirst = "Unpack Kivo into a folder of its own first";

// One string value under HKEY_CURRENT_USER; name "" is the key's default value.
struct registryValue {
  std::string key, name, data;
  bool operator==(const registryValue&) const = default;
};
// The right-click menu entry for files ("*") and for folders ("Directory"), in the order written,
// then Kivo's drop target class (platform/shellverb.h) with kivo.exe as its server. The entry's
// DropTarget makes Explorer hand the whole selection to one Kivo; MultiSelectModel "Player" keeps
// the entry for any number of selected items (the default hides it above 15).
std::vector<registryValue> contextMenuValues(const std::string& exe);
// The command the menu entry runs: exe and %1, each in double quotes.
std::string contextMenuCommand(const std::string& exe);

// Whether exe runs from inside one of the temporary folders (a zip opened in the file manager
// runs its programs from a copy there, gone once the window closes): such a start registers
// nothing, since every entry would point at a file about to vanish. Folders compare without
// regard to case or separator, whole components only.
bool runsFromTemporaryFolder(const std::string& exe, const std::vector<std::string>& temporaryFolders);


// The desktop entry that starts exe with the chosen files and folders; "" when exe cannot be
// written in one (control characters).
std::string desktopEntry(const std::string& exe);
// The file manager's script that starts exe with the selected paths.
std::string nautilusScript(const std::string& exe);

}  // namespace kivo
