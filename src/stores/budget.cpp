#include "stores/budget.h"

#include "base/globals.h"
#include "platform/files.h"
#include "base/resets.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace kivo {

namespace {

// What stays free for everything else on the disk: 5 % of it, at most 1 GiB.
constexpr int64_t kMarginDivisor = 20;
constexpr int64_t kMarginCap = int64_t{1} << 30;
// One client may hold at most this part of the budget, so that a single phone (or whoever holds
// the key) cannot shut out the others.
constexpr int64_t kShareDivisor = 2;

struct claim {
  std::string client;
  int64_t bytes = 0;
  bool taken = false;  // the blocks are allocated, so the disk's free space already lacks them
};

std::mutex gBudgetMu;
std::map<std::string, claim> gClaims;  // by upload id; guarded by gBudgetMu

}  // namespace

namespace {

// A claim of bytes for id, granted when it fits the budget. held: the blocks are allocated already
// (an upload kept from the last run), so the free space lacks them as it lacks every taken claim's.
claimResult claimWithin(const std::string& id, const std::string& client, int64_t bytes, bool held) {
  std::lock_guard lk(gBudgetMu);
  int64_t freeBytes = 0, total = 0;
  if (diskSpace(filesDir(), &freeBytes, &total)) {
    int64_t taken = 0, pending = 0, mine = 0;
    for (auto const& [cid, c] : gClaims) {
      (c.taken ? taken : pending) += c.bytes;
      if (c.client == client) mine += c.bytes;
    }
    int64_t margin = std::min(total / kMarginDivisor, kMarginCap);
    // What the unfinished uploads could hold in all: the free space as it would be without them,
    // less the margin.
    int64_t budget = std::max<int64_t>(0, freeBytes + taken + (held ? std::min(bytes, total) : 0) - margin);
    // Compared as differences, so that no announced size can overflow a sum.
    if (bytes > budget - taken - pending) return claimResult::overBudget;
    if (!client.empty() && bytes > budget / kShareDivisor - mine) return claimResult::overBudget;
  }
  // A disk that cannot tell its free space is left to the allocation itself to refuse.
  gClaims[id] = claim{client, bytes, held};
  return claimResult::granted;
}

}  // namespace

claimResult claimSpace(const std::string& id, const std::string& client, int64_t bytes) {
  return claimWithin(id, client, bytes, false);
}

claimResult claimHeld(const std::string& id, const std::string& client, int64_t bytes) {
  return claimWithin(id, client, bytes, true);
}

void spaceTaken(const std::string& id) {
  std::lock_guard lk(gBudgetMu);
  auto it = gClaims.find(id);
  if (it != gClaims.end()) it->second.taken = true;
}

void releaseSpace(const std::string& id) {
  std::lock_guard lk(gBudgetMu);
  gClaims.erase(id);
}

void resetBudget() {
  std::lock_guard lk(gBudgetMu);
  gClaims.clear();
}

namespace {
const bool registered = onReset(resetBudget);
}

}  // namespace kivo
