// Which names are entries of the receive folder now. The records kept beside the files (hidden,
// received, who sent what) hold a name only while its entry is there: a record that kept every
// name ever sent would grow without end, and be written whole on every change.
#pragma once

#include <string_view>
#include <unordered_set>
#include <vector>

namespace kivo {

// The entries of the receive folder as the list read them (visible names).
using presentNames = std::unordered_set<std::string_view>;

// Which of names are entries of the receive folder now. A long list is matched against one reading
// of the folder, a short one asks for each name; a name the system cannot tell about counts as
// there, so that a passing failure drops nothing.
std::vector<bool> presentAmong(const std::vector<std::string_view>& names);

// Drops from table (keyed by name) the names that are not entries of the receive folder now; the
// count dropped. For a record read at start: one look at the folder for all its names.
template <class Table>
size_t dropAbsent(Table& table) {
  std::vector<std::string_view> names;
  names.reserve(table.size());
  for (auto const& kv : table) names.push_back(kv.first);
  std::vector<bool> there = presentAmong(names);
  size_t i = 0, dropped = 0;
  for (auto it = table.begin(); it != table.end(); ++i) {
    if (there[i]) {
      ++it;
    } else {
      it = table.erase(it);
      ++dropped;
    }
  }
  return dropped;
}

// Drops from table (keyed by name; its lock held) the names missing from there that a fresh look
// confirms gone: a name that arrived after the folder was read is there by now. The count dropped.
template <class Table>
size_t dropGone(Table& table, const presentNames& there) {
  std::vector<std::string_view> missing;
  for (auto const& kv : table)
    if (there.count(kv.first) == 0) missing.push_back(kv.first);
  if (missing.empty()) return 0;
  std::vector<bool> still = presentAmong(missing);
  size_t dropped = 0;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (still[i]) continue;
    table.erase(table.find(missing[i]));
    ++dropped;
  }
  return dropped;
}

}  // namespace kivo
