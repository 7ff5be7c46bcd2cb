// Request bodies read as JSON within bounds: a body longer than its route allows is refused
// before it is held, and a JSON text is read straight into the few values a handler wants,
// never into a tree, so that a request costs a few times its size whatever it holds.
#pragma once

#include "http/exchange.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

enum class bodyStatus {
  ok,
  busy,      // the bodies held at once already fill their memory budget: 503
  tooLarge,  // longer than the route allows: 413
  tooDeep,   // nested deeper than the reader accepts: 400
  bad,       // not what the reader accepts
};

// A share of the memory that large bodies held at once may take together, kept until the lease is
// destroyed: many phones sending their largest body at the same moment wait for each other, or
// hear 503, instead of holding gigabytes.
struct bodyLease {
  bodyLease() = default;
  ~bodyLease();
  bodyLease(const bodyLease&) = delete;
  bodyLease& operator=(const bodyLease&) = delete;
  size_t bytes = 0;
};
// The budget those leases share.
inline constexpr size_t kBodyBudget = size_t{64} << 20;
// How long a body waits for its share before it is busy: 10 s, unless a test sets it.
void setBodyWaitMs(int ms);
// The bytes the leases hold now.
size_t bodyBytesHeld();

// The whole body when it is at most max bytes. A longer one is tooLarge, and only as much of it
// as shows that is read. A body that ends early is taken as far as it came. With a lease, the body
// first takes its share of kBodyBudget (its stated length, or max when it states none), and keeps
// it with the lease; busy when none came within the wait.
bodyStatus readBodyWithin(request& r, size_t max, std::string* out, bodyLease* lease = nullptr);

// Texts packed end to end: a list of a million short names costs a few bytes per name.
struct textList {
  std::string bytes;
  std::vector<uint32_t> ends;  // where each text ends in bytes
  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const;
};

// A JSON array of strings (or, when nullIsEmpty, the literal null for none). Anything else is
// bad, a nested array or object included (tooDeep), and the reading stops at the first value out
// of that shape.
bodyStatus parseTextList(std::string_view text, bool nullIsEmpty, textList* out);

// Checks that text is a JSON array of strings (or, when nullIsEmpty, the literal null) as
// parseTextList does, without keeping any of them; each is handed to each as it is read when the
// text is well-formed up to it. Costs the longest string, whatever the text holds.
bodyStatus forEachText(std::string_view text, bool nullIsEmpty, const std::function<void(std::string_view)>& each);

// The members of a JSON object that are named in keys and hold true or false, one slot per key
// (the last member of a name decides; a member of another type leaves its slot empty). A text
// that is valid JSON but not an object fills nothing and is ok; one nested deeper than maxDepth
// is tooDeep, and one that is not JSON bad, both filling nothing.
bodyStatus parseBooleans(std::string_view text, const std::vector<std::string_view>& keys, int maxDepth,
                         std::vector<std::optional<bool>>* out);

}  // namespace kivo
