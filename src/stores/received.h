// The received record (".received.json"): which names arrived from a phone, and when. A name stays
// only while its entry is in the receive folder.
#pragma once

#include "stores/present.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo {

// The most names the record holds; past it the oldest receipt goes.
inline constexpr size_t kMaxReceived = 1 << 17;

// Loads the record and drops the names whose entries are gone.
void loadReceived();
// Records name as received now (Unix seconds) and saves.
void markReceived(const std::string& name);
// Writes ".received.json" again when its last write failed (a full disk): the record in memory is
// kept on the disk as soon as there is room. Called every minute.
void saveReceivedIfBehind();
// The receive folder's entries are now exactly present: the other names go.
void keepReceivedAmong(const presentNames& present);
bool isReceived(const std::string& name);
// The stored receipt time; 0 when the name was never received.
int64_t receivedAt(const std::string& name);

// An empty record (a registered reset). Receipt times come from wallSeconds().
void resetReceived();

}  // namespace kivo
