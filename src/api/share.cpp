/*
 * Takes a list of up to 1 MiB from the laptop, adds each entry to the shared table, marks the
 * added names for push and answers with those names, or null when none were added.
 */
#include "api/share.h"

#include "http/jsonbody.h"
#include "http/reply.h"
#include "stores/push.h"
#include "stores/shared.h"

#include <string>
#include <vector>

namespace kivo {

namespace {

constexpr size_t kMaxShareBody = 1 << 20;

}  // namespace

void handleShare(request& r, response& w) {
  std::string body;
  textList list;
  if (readBodyWithin(r, kMaxShareBody, &body) == bodyStatus::tooLarge) {
    httpError(w, 413, "list too large");
    return;
  }
  if (parseTextList(body, false, &list) != bodyStatus::ok) {
    httpError(w, 400, "bad list");
    return;
  }
  // The raw text is released once parsed; only list is used from here on.
  body = std::string();
  std::vector<std::string> names = addSharedEach(list.size(), [&](size_t i) { return list[i]; });
  markPush(names);
  writeJSON(w, names.empty() ? json(nullptr) : json(names));
}

void handleUnshare(request& r, response& w) {
  stopSharing(query(r, "name"));
  writeJSON(w, json{{"ok", true}});
}

}  // namespace kivo
