// The hidden record (".hidden.json"): names the user cleared from the list.
#pragma once

#include <map>
#include <mutex>
#include <string>

std::mutex& hiddenLock();
// name -> true; caller holds hiddenLock(). A name is hidden exactly when its value is true.
std::map<std::string, bool>& hiddenNamesLocked();

void loadHidden();
bool isHidden(const std::string& name);
// Removes a hidden name and saves; a name that is not hidden changes and writes nothing.
void unhide(const std::string& name);
// Writes the record as it is now; caller holds hiddenLock(). Failures are ignored.
void saveHiddenLocked();

// Tests: an empty record.
void resetHidden();
