// Finding the desktop at start: the window, the system clipboard and the dialogs are a module of
// their own, so that a machine without a display never maps the GUI libraries.
#pragma once

#include <string>

namespace kivo {

// Installs the desktop's hooks (desktop.h) when a display is there and the desktop can be reached;
// otherwise leaves the headless defaults. When the desktop was wanted but failed, *why says why.
// Called once at start, before any other thread runs.
bool loadDesktop(std::string* why);

}  // namespace kivo
