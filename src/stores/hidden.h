// The hidden record (".hidden.json"): names the user cleared from the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

void loadHidden();
bool isHidden(const std::string& name);
// Hides name and saves. Failures to write are ignored: the record in memory stays authoritative.
void hide(const std::string& name);
// Hides every name, saving once: clearing a long list costs one write, not one per name.
void hideAll(const std::vector<std::string_view>& names);
// Removes a hidden name and saves; a name that is not hidden changes and writes nothing.
void unhide(const std::string& name);

// Tests: an empty record.
void resetHidden();

}  // namespace kivo
