/*
 * Tells which names exist in the receive folder. Each call chooses between one stat per name and a
 * single directory read, and counts a name as present whenever the answer is unsure.
 */
#include "stores/present.h"

#include "base/globals.h"
#include "platform/files.h"

namespace kivo {

namespace {

// Whether name can be an entry of the folder the list shows: one component, not a dot-file.
bool listable(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

std::vector<bool> presentAmong(const std::vector<std::string_view>& names) {
  std::vector<bool> out(names.size(), false);
  constexpr size_t kAskEach = 256;
  // Up to 256 names get one stat each, and an unknown state keeps the name.
  if (names.size() <= kAskEach) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (!listable(names[i])) continue;
      pathState st = statPath(filesPath(names[i]), false, nullptr);
      out[i] = st == pathState::exists || st == pathState::unknown;
    }
    return out;
  }
  std::vector<dirEntry> found;
  // When the folder cannot be read, every listable name counts as present.
  if (!readDir(filesDir(), true, true, &found)) {
    for (size_t i = 0; i < names.size(); ++i) out[i] = listable(names[i]);
    return out;
  }
  presentNames there;
  there.reserve(found.size());
  for (auto const& e : found) there.insert(e.name);
  for (size_t i = 0; i < names.size(); ++i) out[i] = there.count(names[i]) != 0;
  return out;
}

}  // namespace kivo
