// Chunked, resumable uploads into the data folder: init, chunk, done, abort and resume status.
#pragma once

#include "base/clock.h"
#include "http/exchange.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo {


// An upload as the list shows it while it runs.
struct uploadRow {
  std::string path;  // "dir/name", or the name alone for the data folder itself
  int64_t size = 0;
  int64_t got = 0;               // bytes stored so far
  monoClock::time_point last;  // latest chunk, or the start
};
// Every upload that has not ended, as it is now.
std::vector<uploadRow> uploadRows();

void handleInit(request& r, response& w);
void handleChunk(request& r, response& w);
void handleDone(request& r, response& w);
void handleAbort(request& r, response& w);
void handleUpStatus(request& r, response& w);

// Deletes partial files an earlier run left in the data folder.
void cleanupParts();
// One pass of the idle discard at now: drops uploads that stored nothing for more than 6 hours,
// and those that stored no byte of a non-empty file in the 10 minutes since their init.
void discardIdleUploads(monoClock::time_point now);
// Every minute, discardIdleUploads; never returns.
void cleanupUploads();

// An empty uploads table (a registered reset).
void resetUploads();

}  // namespace kivo
