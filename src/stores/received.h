// The received record (".received.json"): which names arrived from a phone, and when.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

void loadReceived();
// Records name as received now (Unix seconds) and saves.
void markReceived(const std::string& name);
// Writes ".received.json" again when its last write failed (a full disk): the record in memory is
// kept on the disk as soon as there is room. Called every minute.
void saveReceivedIfBehind();
bool isReceived(const std::string& name);
// The stored receipt time; 0 when the name was never received.
int64_t receivedAt(const std::string& name);

// An empty record (a registered reset). Receipt times come from wallSeconds().
void resetReceived();

}  // namespace kivo
