// Space promised to unfinished uploads, weighed against the free space on the data folder's disk:
// together they leave a margin free, and one client holds at most a share of what they may take.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

enum class claimResult { granted, overBudget };

// Records bytes for the upload id on behalf of client (its address) when the budget allows them.
// An empty client is the laptop itself, bound by the margin but by no share: its user can fill the
// disk through other programs anyway, and a large file dropped on the window must not be refused
// while it fits.
// The caller then takes the blocks from the disk and says so with spaceTaken, or gives the claim
// back with releaseSpace.
claimResult claimSpace(const std::string& id, const std::string& client, int64_t bytes);
// Records bytes for the upload id whose blocks the disk holds already (an upload restored at
// start), when the budget allows them as if they had just been taken.
claimResult claimHeld(const std::string& id, const std::string& client, int64_t bytes);
// The claim's blocks are now allocated on the disk, so its bytes are counted in the free space no
// more.
void spaceTaken(const std::string& id);
// The upload ended (saved, aborted, dropped): its claim returns to the budget. Unknown ids are
// ignored.
void releaseSpace(const std::string& id);

// No claims (a registered reset).
void resetBudget();

}  // namespace kivo
