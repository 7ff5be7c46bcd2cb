// The shared-items table (".shared.json"): display names mapped to files and folders anywhere on
// the laptop, and the routes that add and remove them.
#pragma once

#include "http.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

std::mutex& sharedLock();
// display name -> absolute path; caller holds sharedLock().
std::map<std::string, std::string>& sharedItemsLocked();

void loadShared();
// Writes the whole table; caller holds sharedLock(). Failures are ignored.
void saveSharedLocked();
bool sharedLookup(const std::string& name, std::string* path);
// Registers existing files and folders; one display name per accepted path, in input order.
// Takes sharedLock() and, inside it, hiddenLock().
std::vector<std::string> addShared(const std::vector<std::string>& paths);

void handleShare(request& r, response& w);
void handleUnshare(request& r, response& w);

// Tests: an empty table.
void resetSharedTables();
