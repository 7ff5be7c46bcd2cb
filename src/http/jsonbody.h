// Request bodies read as JSON within bounds: a body longer than its route allows is refused
// before it is held, and a JSON text is read straight into the few values a handler wants,
// never into a tree, so that a request costs a few times its size whatever it holds.
#pragma once

#include "http/exchange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

enum class bodyStatus {
  ok,
  tooLarge,  // longer than the route allows: 413
  tooDeep,   // nested deeper than the reader accepts: 400
  bad,       // not what the reader accepts
};

// The whole body when it is at most max bytes. A longer one is tooLarge, and only as much of it
// as shows that is read. A body that ends early is taken as far as it came.
bodyStatus readBodyWithin(request& r, size_t max, std::string* out);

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

// The members of a JSON object that are named in keys and hold true or false, one slot per key
// (the last member of a name decides; a member of another type leaves its slot empty). A text
// that is valid JSON but not an object fills nothing and is ok; one nested deeper than maxDepth
// is tooDeep, and one that is not JSON bad, both filling nothing.
bodyStatus parseBooleans(std::string_view text, const std::vector<std::string_view>& keys, int maxDepth,
                         std::vector<std::optional<bool>>* out);

}  // namespace kivo
