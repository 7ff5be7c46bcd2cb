// Chunked, resumable uploads into the data folder: init, chunk, done, abort and resume status; and
// small files whole in one request. The
// running uploads themselves are kept in stores/uploads.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleInit(request& r, response& w);
void handleChunk(request& r, response& w);
void handleDone(request& r, response& w);
void handleAbort(request& r, response& w);
void handleUpStatus(request& r, response& w);
// A small file whole in one request, under an id of the client's: "/api/put".
void handlePut(request& r, response& w);

}  // namespace kivo
