// Folders and selections of rows as one zip, for a phone that has only its browser.
#pragma once

#include "http/exchange.h"

namespace kivo {

// GET "/zip/NAME": the folder (or file) NAME; "/zip/?sel=TOKEN": a selection kept by "/api/zip";
// "/zip/?all=1": everything the phones are offered. Resumable like any download.
void handleZip(request& r, response& w);
// POST "/api/zip" with a JSON list of row names: {"token", "url"} of the zip of those rows, the
// same for the same rows in any order.
void handleZipSelection(request& r, response& w);

}  // namespace kivo
