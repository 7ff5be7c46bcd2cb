#include "http/jsonbody.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kivo {

namespace {

using json = nlohmann::json;

// The JSON reader calls these as it goes; each may end the reading at once by answering false.
// Nothing is kept that the caller did not ask for.

struct listReader {
  textList* out = nullptr;
  const std::function<void(std::string_view)>* each = nullptr;
  bool tooDeep = false;
  int depth = 0;
  bool nullIsEmpty = false;
  bool top = false;  // the top-level value has begun
  bool null() { return nullIsEmpty && depth == 0 && !top && (top = true); }
  bool boolean(bool) { return false; }
  bool number_integer(json::number_integer_t) { return false; }
  bool number_unsigned(json::number_unsigned_t) { return false; }
  bool number_float(json::number_float_t, const json::string_t&) { return false; }
  bool binary(json::binary_t&) { return false; }
  bool string(json::string_t& s) {
    if (depth != 1) return false;
    if (each) {
      (*each)(s);
      return true;
    }
    if (out->bytes.size() + s.size() > UINT32_MAX) return false;
    out->bytes += s;
    out->ends.push_back(static_cast<uint32_t>(out->bytes.size()));
    return true;
  }
  bool start_array(std::size_t) {
    if (depth != 0 || top) {
      tooDeep = depth != 0;
      return false;
    }
    top = true;
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool start_object(std::size_t) {
    tooDeep = depth != 0;
    return false;
  }
  bool key(json::string_t&) { return false; }
  bool end_object() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

struct booleansReader {
  const std::vector<std::string_view>* keys = nullptr;
  std::vector<std::optional<bool>> found;
  int maxDepth = 0;
  bool tooDeep = false;
  int depth = 0;
  bool object = false;  // the top-level value is an object
  int slot = -1;        // the member at hand, when its name is one of keys

  // A value at the top of the object decides its member's slot.
  bool value(std::optional<bool> v) {
    if (depth == 1 && object && slot >= 0) found[static_cast<size_t>(slot)] = v;
    if (depth == 1) slot = -1;
    return true;
  }
  bool enter() {
    ++depth;
    tooDeep = depth > maxDepth;
    return !tooDeep;
  }
  bool null() { return value(std::nullopt); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t) { return value(std::nullopt); }
  bool number_unsigned(json::number_unsigned_t) { return value(std::nullopt); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(std::nullopt); }
  bool string(json::string_t&) { return value(std::nullopt); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (depth == 0) object = true;
    return value(std::nullopt) && enter();
  }
  bool start_array(std::size_t) { return value(std::nullopt) && enter(); }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth == 1) {
      auto it = std::find(keys->begin(), keys->end(), std::string_view(k));
      slot = it == keys->end() ? -1 : static_cast<int>(it - keys->begin());
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

std::mutex gBudgetMu;
std::condition_variable gBudgetFreed;
size_t gHeld = 0;  // guarded by gBudgetMu: the bytes the leases hold
std::atomic<int> gWaitMs{10000};

template <class Reader>
bool run(std::string_view text, Reader& reader) {
  return json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
}

}  // namespace

std::string_view textList::operator[](size_t i) const {
  size_t from = i == 0 ? 0 : ends[i - 1];
  return std::string_view(bytes).substr(from, ends[i] - from);
}

void setBodyWaitMs(int ms) { gWaitMs = ms; }

size_t bodyBytesHeld() {
  std::lock_guard lk(gBudgetMu);
  return gHeld;
}

bodyLease::~bodyLease() {
  if (bytes == 0) return;
  std::lock_guard lk(gBudgetMu);
  gHeld -= bytes;
  gBudgetFreed.notify_all();
}

bodyStatus readBodyWithin(request& r, size_t max, std::string* out, bodyLease* lease) {
  out->clear();
  if (r.contentLength > 0 && static_cast<uint64_t>(r.contentLength) > max) return bodyStatus::tooLarge;
  if (lease && lease->bytes == 0) {
    size_t want = r.contentLength >= 0 ? static_cast<size_t>(r.contentLength) : max;
    want = std::min(want, kBodyBudget);
    std::unique_lock lk(gBudgetMu);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gWaitMs.load());
    if (!gBudgetFreed.wait_until(lk, until, [&] { return gHeld + want <= kBodyBudget; })) return bodyStatus::busy;
    gHeld += want;
    lease->bytes = want;
  }
  if (r.contentLength > 0) out->reserve(static_cast<size_t>(r.contentLength));
  char buf[16384];
  // one byte past the limit tells a body of exactly max bytes from a longer one
  while (out->size() <= max) {
    int64_t n = readBody(r, buf, std::min(sizeof buf, max + 1 - out->size()));
    // a body cut short (a closed connection, a malformed chunk) may still be valid JSON: never
    // acted on
    if (n < 0) throw bodyCut();
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  if (out->size() > max) {
    out->clear();
    out->shrink_to_fit();
    return bodyStatus::tooLarge;
  }
  return bodyStatus::ok;
}

bodyStatus parseTextList(std::string_view text, bool nullIsEmpty, textList* out) {
  textList list;
  // Room for the most the text can hold, taken once: growing by doubling would hold the old
  // and the new copy at once. A text is never shorter decoded than written, and each takes at
  // least three bytes ("" and a comma). Pages never written to cost nothing.
  list.bytes.reserve(text.size());
  list.ends.reserve(text.size() / 3 + 1);
  listReader reader;
  reader.out = &list;
  reader.nullIsEmpty = nullIsEmpty;
  if (!run(text, reader)) return reader.tooDeep ? bodyStatus::tooDeep : bodyStatus::bad;
  *out = std::move(list);
  return bodyStatus::ok;
}

bodyStatus forEachText(std::string_view text, bool nullIsEmpty, const std::function<void(std::string_view)>& each) {
  listReader reader;
  reader.each = &each;
  reader.nullIsEmpty = nullIsEmpty;
  if (!run(text, reader)) return reader.tooDeep ? bodyStatus::tooDeep : bodyStatus::bad;
  return bodyStatus::ok;
}

bodyStatus parseBooleans(std::string_view text, const std::vector<std::string_view>& keys, int maxDepth,
                         std::vector<std::optional<bool>>* out) {
  booleansReader reader;
  reader.keys = &keys;
  reader.maxDepth = maxDepth;
  reader.found.assign(keys.size(), std::nullopt);
  if (!run(text, reader)) return reader.tooDeep ? bodyStatus::tooDeep : bodyStatus::bad;
  *out = std::move(reader.found);
  return bodyStatus::ok;
}

}  // namespace kivo
