// Whether a folder's entries may have changed since the last look, told by the system rather than
// found by reading the folder again: the platform seam's change watching.
#pragma once

#include <memory>
#include <string>

namespace kivo {

struct folderWatch;  // the platform twin's own record
struct folderWatchCloser {
  void operator()(folderWatch* w) const;
};
using folderWatchPtr = std::unique_ptr<folderWatch, folderWatchCloser>;

// Starts watching the entries of dir (not what lies below them); null when the system cannot.
folderWatchPtr watchFolder(const std::string& dir);
// True when, since the last call, an entry whose name does not begin with "." came, went or
// changed, when the folder itself went away, or when the system lost track. Changes to dot-files
// (the program's own, partial uploads above all) change all the time and are never listed, so
// they do not count. Never waits.
bool folderChanged(folderWatch& w);

}  // namespace kivo
