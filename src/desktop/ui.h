// The window's seam: showing the page, the run-on-UI hook, the window-raise hook and the window
// handle. Until the window exists the hooks keep their defaults: run at once on the caller's
// thread, and do nothing.
#pragma once

#include <functional>
#include <string>

namespace kivo {

// Shows the page in the desktop's window and returns when the user closes it; when no window can
// be made, opens the page in the default browser and never returns.
void runUI(const std::string& url);

// Opens url, which carries the device key, in the default browser without putting it on a
// command line, where other users of the computer could read it (on Linux, in /proc): the browser
// gets a file only its owner may read (".open.html" in the data folder, mode 0600), which sends it
// on to url.
void openKeyedURL(const std::string& url);
// The page of that file: a redirect to url, by script and by refresh.
std::string redirectPage(const std::string& url);
// A file: URL for an absolute path ("/a b/c" or "C:/a b/c").
std::string fileURL(const std::string& path);

// Runs fn on the window's thread (without waiting for it), or at once before the window exists.
void runOnUI(std::function<void()> fn);
// Restores the window and brings it to the front; nothing before the window exists.
void raiseWindow();
// The native window, or null before it exists.
void* windowHandle();

// Called by the desktop's window once it exists.
void publishWindow(void* handle, std::function<void(std::function<void()>)> dispatch,
                   std::function<void()> raise);

// The desktop library's platform twins (the runWindow hook of desktop.h).
bool runWindow(const std::string& url);

}  // namespace kivo
