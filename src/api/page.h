// The page with its configuration filled in, its font, the phone app and the small endpoints of
// start-up that need no state of their own.
#pragma once

#include "http/exchange.h"
#include "base/jsonfile.h"

#include <string>

namespace kivo {

// The page text served at "/": the embedded page, taken at start-up.
void loadPage();
std::string pageText();
// Tests: a page of their own (resetProcessState empties it, as before loadPage).
void setPageText(std::string text);

// The configuration object given to the page; the pairing code and the addresses only for the
// laptop itself.
ojson pageConfig(bool host);
// The access cookie: the device key for a year, never sent to scripts.
std::string accessCookie();

void handlePage(request& r, response& w);
void handleFont(request& r, response& w);
void handlePing(request& r, response& w);
void handleOpen(request& r, response& w);
void handleAppPackage(request& r, response& w);
void handleAppVersion(request& r, response& w);

}  // namespace kivo
