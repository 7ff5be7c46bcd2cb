#include "stores/zip_selections.h"

#include "base/resets.h"
#include "platform/crypto.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace kivo {

namespace {

constexpr size_t kMaxSelections = 256;
constexpr size_t kMaxNameBytes = size_t{32} << 20;

struct selection {
  std::vector<std::string> names;
  size_t bytes = 0;
};

std::mutex selMu;
std::map<std::string, selection> selections;  // guarded by selMu
std::deque<std::string> selOrder;             // guarded by selMu; oldest first
size_t selBytes = 0;                          // guarded by selMu

}  // namespace

std::string keepSelection(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto h = sha256Begin();
  size_t bytes = 0;
  for (auto const& n : names) {
    sha256Add(h, n);
    sha256Add(h, std::string_view("\0", 1));
    bytes += n.size() + 32;
  }
  std::string token = sha256Hex(h).substr(0, 32);
  std::lock_guard lock(selMu);
  if (selections.count(token)) return token;
  selOrder.push_back(token);
  selBytes += bytes;
  selections[token] = selection{std::move(names), bytes};
  while (selOrder.size() > 1 && (selOrder.size() > kMaxSelections || selBytes > kMaxNameBytes)) {
    auto it = selections.find(selOrder.front());
    selBytes -= it->second.bytes;
    selections.erase(it);
    selOrder.pop_front();
  }
  return token;
}

std::optional<std::vector<std::string>> selectionOf(const std::string& token) {
  std::lock_guard lock(selMu);
  auto it = selections.find(token);
  if (it == selections.end()) return std::nullopt;
  return it->second.names;
}

void resetSelections() {
  std::lock_guard lock(selMu);
  selections.clear();
  selOrder.clear();
  selBytes = 0;
}

namespace {
const bool registered = onReset(resetSelections);
}

}  // namespace kivo
