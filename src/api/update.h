// Self-update: the release feed, the verified download and the swap of the executable.
#pragma once

#include "http/exchange.h"
#include "platform/osfile.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

struct release {
  std::string Version;
  std::string Notes;
  std::string Exe;        // URL of the new executable
  std::string ExeSHA256;  // 64 hexadecimal digits, either case
  std::string Apk;
  int64_t ApkCode = 0;
  std::string Deb;  // URL of the release's package, offered where a package manager owns the program
};

// Compares the first three dotted parts as numbers; a missing or non-numeric part counts as 0.
bool newer(std::string_view candidate, std::string_view current);
// The first JSON value of at most the first 64 KiB of a feed body, keys matched ignoring case.
bool decodeRelease(std::string_view body, release* out);
// The feed's URL: the build's base, "/latest.json" and the program version.
std::string feedURL();

// One fetch of the feed; a release that decodes becomes the current one.
void checkUpdate();
// The background task: a check 5 s after start, then every 6 hours. Never returns.
void updateLoop();

// The state, with "checked" (Unix seconds of the last check that got a release, absent before
// one) and "checkError" (why the latest check failed, absent when it did not).
void handleUpdate(request& r, response& w);
void handleUpdateApply(request& r, response& w);
// "/api/update/check": one check now, then the state.
void handleUpdateCheck(request& r, response& w);

// Downloads, verifies and swaps in the release's executable. The error's message, "" on success
// (the process is then about to end).
std::string applyUpdate(const release& rel);

// Platform twins. The running executable's path ("" with the reason in err).
std::string exePath(std::string* err);
// The download's and the previous executable's paths beside exe, and the name messages use.
std::string updatePathFor(const std::string& exe);
std::string oldPathFor(const std::string& exe);
std::string exeDisplayName(const std::string& exe);
// Moves the download into place, starts it with "--after-update" and ends this process 300 ms later.
// When the new program cannot be started, or ends at once (an antivirus or the system's app
// control refusing a new unsigned program, a damaged file), the old one is put back and this
// process keeps serving: the error then says so (restartFailed).
std::string swapAndRestart(const std::string& exe, const std::string& download);
// How long a started program that ends by itself counts as one that could not start. A Kivo that
// starts right keeps running far longer: it waits up to 10 s for the port this process holds.
inline constexpr int kStartWatchMs = 2000;
// The banner's text for a new program that would not start, with the system's reason; put back
// tells whether the old program is in place again (else the user must know it is not).
std::string restartFailed(const std::string& reason, bool putBack, const std::string& exeName);
// Deletes the previous executable left by an update; every failure is ignored.
void cleanupOldExe();
// Whether exe belongs to a package manager (or sits where this user cannot write), so that
// swapping it cannot work and a newer release is to come from its package instead.
bool packageOwns(const std::string& exe);
// The download's file, created empty (or emptied); kNoFile when it cannot be.
osFile createDownload(const std::string& path);
// Writes all of bytes; false when they could not all be written.
bool writeDownload(osFile f, std::string_view bytes);
// Closes f; false when what was written may not all be stored.
bool closeDownload(osFile f);
void removeDownload(const std::string& path);

// Tests: the state as at start (the real executable path too); the executable path used instead
// of the real one ("" restores).
void resetUpdateState();
void setUpdateExePath(const std::string& path);

}  // namespace kivo
