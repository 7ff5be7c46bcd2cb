// Chunked, resumable uploads into the data folder: init, chunk, done, abort and resume status.
#pragma once

#include "http.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using uploadClock = std::chrono::steady_clock;  // the clock of monoNow()

struct upload {
  int f = -1;        // the partial file; closed when the last user of the record lets go
  std::string name;  // safe file name
  std::string dir;   // safe relative folder, "" for the data folder itself
  int64_t size = 0;
  std::atomic<int64_t> got{0};
  std::chrono::system_clock::time_point t0;
  std::mutex mu;  // guards have and last
  std::map<int64_t, int64_t> have;
  uploadClock::time_point last;
  // Set when the upload ends (done, abort, idle discard): chunks still copying stop at once.
  std::atomic<bool> ended{false};
  ~upload();
};

using uploadPtr = std::shared_ptr<upload>;

std::mutex& uploadsLock();
// id -> upload; caller holds uploadsLock().
std::map<std::string, uploadPtr>& uploadsLocked();
uploadPtr getUpload(const std::string& id);
// The partial file of an upload id.
std::string partPath(const std::string& id);

void handleInit(request& r, response& w);
void handleChunk(request& r, response& w);
void handleDone(request& r, response& w);
void handleAbort(request& r, response& w);
void handleUpStatus(request& r, response& w);

// Deletes partial files an earlier run left in the data folder.
void cleanupParts();
// One pass of the idle discard: drops uploads idle for more than 6 hours at now.
void discardIdleUploads(uploadClock::time_point now);
// Every 10 minutes, discardIdleUploads; never returns.
void cleanupUploads();

// An empty uploads table (a registered reset).
void resetUploads();
