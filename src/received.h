// The received record (".received.json"): which names arrived from a phone, and when.
#pragma once

#include <cstdint>
#include <string>

void loadReceived();
// Records name as received now (Unix seconds) and saves.
void markReceived(const std::string& name);
bool isReceived(const std::string& name);
// The stored receipt time; 0 when the name was never received.
int64_t receivedAt(const std::string& name);

// Tests: an empty record, and a clock of their own (nullptr restores the real one).
void resetReceived();
void setReceivedClock(int64_t (*now)());
