// The hidden record (".hidden.json"): names the user cleared from the list.
#pragma once

#include <string>

void loadHidden();
bool isHidden(const std::string& name);
// Hides name and saves. Failures to write are ignored: the record in memory stays authoritative.
void hide(const std::string& name);
// Removes a hidden name and saves; a name that is not hidden changes and writes nothing.
void unhide(const std::string& name);

// Tests: an empty record.
void resetHidden();
