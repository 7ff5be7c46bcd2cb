// Push markers (".push.json"): which items the laptop sent to the phones, and in which order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

void loadPush();
// Gives every name a new number of the one growing sequence, in list order, and saves.
void markPush(const std::vector<std::string>& names);
// Drops the name's marker and saves; the sequence stays. A name without a marker writes nothing.
void unmarkPush(const std::string& name);
// The same for many names, saving once.
void unmarkPushAll(const std::vector<std::string_view>& names);
// The name's push number; 0 when it has none.
int64_t pushOf(const std::string& name);
// The last number handed out.
int64_t pushSeq();

// Tests: no markers, sequence 0.
void resetPush();

}  // namespace kivo
