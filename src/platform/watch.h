// Whether a folder's entries may have changed since the last look, told by the system rather than
// found by reading the folder again: the platform seam's change watching.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// A whole folder tree, for summaries kept until something in it moves.
struct treeWatch;  // the platform twin's own record
struct treeWatchCloser {
  void operator()(treeWatch* w) const;
};
using treeWatchPtr = std::unique_ptr<treeWatch, treeWatchCloser>;

// Starts a watch for the tree at root; null when the system cannot watch at all. Nothing is
// watched yet: each folder is added by watchTreeFolder.
treeWatchPtr watchTree(const std::string& root);
// Adds a folder of the tree (the root first), before it is read, so that nothing that changes
// after the read goes unheard. False when the system refuses it: its limits are reached, or the
// folder cannot be watched. Where the system watches a tree as a whole, always true.
bool watchTreeFolder(treeWatch& w, const std::string& dir);
// True when, since the last call, a visible entry of a watched folder came, went or changed, a
// watched folder itself went away, or the system lost track. Never waits.
bool treeChanged(treeWatch& w);

// Whether a change reported at rel (a path below the watched folder, "/" or "\" between its
// parts) can show in a folder's summary: not when any part begins with ".", since the walk leaves
// such entries out and never looks below them. An empty rel is the watched folder itself.
bool visibleChange(std::string_view rel);

}  // namespace kivo
