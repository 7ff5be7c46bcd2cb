// The shared-items table (".shared.json"): display names mapped to files and folders anywhere on
// the laptop.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

void loadShared();
bool sharedLookup(const std::string& name, std::string* path);
// The whole table as it is now: display name -> absolute path.
std::map<std::string, std::string> sharedItems();
// Registers existing files and folders; one display name per accepted path, in input order. A
// newly shared name is no longer hidden.
std::vector<std::string> addShared(const std::vector<std::string>& paths);
// The same for count paths handed over one at a time by pathAt, so that a long list is never
// copied whole.
std::vector<std::string> addSharedEach(size_t count, const std::function<std::string_view(size_t)>& pathAt);
// Takes name off the table and drops its push marker, saving both; true when it was shared.
bool stopSharing(const std::string& name);
// The same for many names, saving each record once; the names that were not shared are left in
// names, in their order.
void stopSharingAll(std::vector<std::string_view>* names);

// Tests: an empty table.
void resetSharedTables();

}  // namespace kivo
