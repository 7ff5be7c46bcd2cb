// The one seam between the core and the desktop library (the window, the system clipboard, the
// native file dialogs and the warning dialog). The core never links the desktop: it reaches it
// only through the hooks below, and without them (no display, or a build without the library) it
// does what a headless machine can: the page opens in the default browser and serving goes on, the
// clipboard is out of reach so the bridge keeps what phones post, the helper programs' dialogs
// pick, and warnings go to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo {

// Every entry may be null; a missing one behaves as if no desktop were there.
struct desktopHooks {
  // Shows the page in the window and returns once the user has closed it; false at once when no
  // window can be made.
  bool (*runWindow)(const std::string& url);
  // A number that moves on every change of the clipboard's owner; 0 while it is out of reach.
  uint32_t (*clipboardSequence)();
  // The clipboard's text, at most kMaxClipRead bytes of it; false when there is none or it can't be read.
  bool (*readClipboard)(std::string* text);
  // Puts text on the clipboard and records gOwnClipSeq; failures are silent.
  void (*writeClipboard)(const std::string& text);
  // The native file (folder when folder) dialog, called on the window's thread. False when the
  // dialog itself failed (it logs why); a cancel is an answer with no paths. Throws when it cannot
  // be shown at all.
  bool (*chooseNative)(bool folder, std::vector<std::string>* paths);
  // A warning with one OK button, waited for; false when it cannot be shown.
  bool (*warn)(const std::string& title, const std::string& text);
  // A file has arrived: the system's notification, unless the window is in front (where the page
  // shows its own toast). Its action opens the file. From any thread; returns at once.
  void (*notifyArrival)(const struct arrivalNote& note);
};

// What an arrival notification says, and the file its action opens.
struct arrivalNote {
  std::string title;  // "Received photo.jpg"
  std::string body;   // "2.4 MB from Pixel 9"
  std::string path;   // the saved file
};
// The note for a file of size bytes from the phone named phone ("" for an unnamed one).
arrivalNote arrivalFor(const std::string& name, const std::string& path, int64_t size, const std::string& phone);
// A text cut to fit a field of max UTF-16 units with its terminating zero (Windows' notification
// fields are fixed arrays), ending in "…" when cut, never in half a surrogate pair.
std::u16string fitUTF16(const std::string& text, size_t max);
// Hands the note to the desktop's notifications, when there is a desktop and notify is on.
void announceArrival(const arrivalNote& note, bool notify);

// Installs a table that lives as long as the process; null goes back to the headless defaults.
void setDesktop(const desktopHooks* hooks);
// The installed table, or null.
const desktopHooks* desktop();

// A warning with one OK button; blocks the calling thread until it is dismissed. The title and
// text go to standard error too, dialog or not.
void alert(const std::string& title, const std::string& text);

// The desktop library's entry, its platform twins: installs its hooks. The program calls it once
// at start, before any other thread runs; C linkage lets a loader find it by name in a plug-in.
extern "C" void installDesktop();
// The version of the program the desktop library was built with. A plug-in left beside a program
// that updated itself is of the older version, and its hooks may not fit: it is not installed.
extern "C" const char* desktopVersion();

}  // namespace kivo
