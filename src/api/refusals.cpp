/*
 * Fixed replies for the route guards: plain 404 and 403 errors, and a small HTML page for a
 * request that lacks its key.
 */
#include "api/refusals.h"

#include "http/reply.h"

namespace kivo {

namespace {

const char* const kKeyMissingPage =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Kivo</title></head>"
    "<body style=\"background:#0E0F11;color:#ECEDEE;font:16px system-ui,sans-serif;display:grid;"
    "place-items:center;min-height:90vh;text-align:center;padding:20px\">"
    "<div><h2 style=\"margin:0 0 8px\">Kivo</h2>"
    "<p style=\"color:#8B9099\">This link is missing its key.<br>Scan the QR code on your laptop again.</p>"
    "</div></body></html>";

}  // namespace

void handleNotFound(request&, response& w) { httpError(w, 404, "404 page not found"); }

void handleForbidden(request&, response& w) { httpError(w, 403, "Forbidden"); }

void handleKeyMissing(request&, response& w) {
  // The status is still 403, but the body is HTML and its content type is set here, so a browser
  // renders the page.
  w.status = 403;
  setHeader(w, "Content-Type", "text/html; charset=utf-8");
  writeBody(w, kKeyMissingPage);
}

}  // namespace kivo
