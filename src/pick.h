// The file and folder pickers behind "/api/pick" and "/api/pickfolder", and the file manager's
// entry points that start the program with chosen paths. The dialogs are platform twins; the
// waiting, the fallback rule and the helper programs' argument lists are shared.
#pragma once

#include "http.h"

#include <functional>
#include <string>
#include <vector>

inline constexpr const char* kPickFilesTitle = "Choose files to send to your phone";
inline constexpr const char* kPickFolderTitle = "Choose a folder to send to your phone";

struct pickResult {
  std::vector<std::string> paths;
  bool answered = false;  // false only when the dialog itself failed
};

// Runs fn on the window's thread and waits for it without a time limit; an exception thrown by fn
// comes out here.
void runOnUIWait(const std::function<void()>& fn);

// The native dialog on the window's thread, the helper dialog when it failed (a cancel is no
// failure). Absolute paths, possibly none.
std::vector<std::string> pickFiles();

void handlePick(request& r, response& w);
void handlePickFolder(request& r, response& w);

// Platform twins.
// The native multi-select file dialog, owned by the window; called on the window's thread.
pickResult nativePicker();
// The helper program's file dialog, on the calling thread; logs "backup picker failed" on failure.
std::vector<std::string> backupPicker();
// The folder dialog: at most one path; logs "folder picker failed" on failure.
std::vector<std::string> pickFolder();
// Registers the file manager's entry points that start this executable with chosen paths.
// Failures are logged and otherwise ignored.
void installSendTo();

// The helper dialogs' argument lists (program first).
std::vector<std::string> powershellPickerArgs();
std::vector<std::string> powershellFolderArgs();
std::vector<std::string> zenityPickerArgs(const std::string& home);
std::vector<std::string> zenityFolderArgs();
