// The file and folder pickers behind "/api/pick" and "/api/pickfolder", and the file manager's
// entry points that start the program with chosen paths. The native dialogs belong to the desktop
// library and the helper dialogs are platform twins; the waiting, the fallback rule and the helper
// programs' argument lists are shared.
#pragma once

#include "http/exchange.h"

#include <functional>
#include <string>
#include <vector>

namespace kivo {

inline constexpr const char* kPickFilesTitle = "Choose files to send to your phone";
inline constexpr const char* kPickFolderTitle = "Choose a folder to send to your phone";

// Runs fn on the window's thread and waits for it without a time limit; an exception thrown by fn
// comes out here.
void runOnUIWait(const std::function<void()>& fn);

// The desktop's native dialog on the window's thread, the helper dialog when it failed or there
// is none (a cancel is no failure). Absolute paths, possibly none.
std::vector<std::string> pickFiles();
// The same for one folder: at most one path.
std::vector<std::string> pickFolder();

void handlePick(request& r, response& w);
void handlePickFolder(request& r, response& w);

// The helper program's file dialog, on the calling thread; logs "backup picker failed" on failure.
std::vector<std::string> backupPicker();
// The helper program's folder dialog; logs "folder picker failed" on failure.
std::vector<std::string> backupFolderPicker();

// Platform twins.
// Runs the helper program's folder or file dialog and leaves what it printed in out. False with
// the reason in why when it failed; a cancel is no failure.
bool runHelperDialog(bool folder, std::string* out, std::string* why);
// Registers the file manager's entry points that start this executable with chosen paths.
// Failures are logged and otherwise ignored.
void installSendTo();

// The helper dialogs' argument lists (program first).
std::vector<std::string> powershellPickerArgs();
std::vector<std::string> powershellFolderArgs();
std::vector<std::string> zenityPickerArgs(const std::string& home);
std::vector<std::string> zenityFolderArgs();

// The desktop library's platform twins (the chooseNative hook of desktop.h).
bool nativeDialog(bool folder, std::vector<std::string>* paths);

}  // namespace kivo
