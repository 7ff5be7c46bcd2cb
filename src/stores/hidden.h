// The hidden record (".hidden.json"): names the user cleared from the list. Only entries of the data
// folder can be hidden, and a name stays in the record only while its entry is there: a name that
// matches nothing would hide nothing, and a record that kept every name ever sent would grow
// without end.
#pragma once

#include "stores/present.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The most names the record holds; names beyond it are not hidden.
inline constexpr size_t kMaxHidden = 1 << 17;

// Loads the record and drops the names whose entries are gone.
void loadHidden();
bool isHidden(const std::string& name);
// Hides name and saves. Failures to write are ignored: the record in memory stays authoritative.
void hide(const std::string& name);
// Hides every name that is an entry of the data folder, saving once: clearing a long list costs
// one write, not one per name.
void hideAll(const std::vector<std::string_view>& names);
// The data folder's entries are now exactly present (visible names, as the list read them): the
// hidden names among them stay, the others go.
void keepHiddenAmong(const presentNames& present);
// Removes a hidden name and saves; a name that is not hidden changes and writes nothing.
void unhide(const std::string& name);

// Tests: an empty record.
void resetHidden();

}  // namespace kivo
