/*
 * Finds out whether the program on the local port is the Kivo of this data folder, hands it paths
 * and brings its window forward, and writes the terminal text for a hand-off or for a port that
 * cannot be used. handOff first pings without the device key, and only after reachedKivo confirms
 * the id does it send the key with the share and show requests.
 */
#include "program/handoff.h"

#include "base/globals.h"
#include "base/jsonfile.h"
#include "platform/foreground.h"
#include "platform/machine.h"
#include "platform/sockets.h"

namespace kivo {

namespace {

// POST, as a POST never goes through a proxy.
fetchReply postLocal(const std::string& path, const std::string& contentType, const std::string& body,
                     bool withKey = true) {
  // The device key rides as the k query parameter only when withKey is set; the ping leaves it
  // off.
  std::string url = "http://127.0.0.1:" + std::to_string(kPort) + path + (withKey ? "?k=" + deviceKey() : "");
  return httpPost(url, contentType, body, 2000);
}

}  // namespace

bool reachedKivo(const fetchReply& ping, std::string_view id) {
  if (!ping.complete || ping.status != 200 || id.empty()) return false;
  // Parsing without exceptions turns a bad body into a discarded value, which is not an object and
  // so fails the check.
  json j = json::parse(ping.body, nullptr, false);
  if (!j.is_object()) return false;
  auto kivo = j.find("kivo");
  auto own = j.find("id");
  return kivo != j.end() && *kivo == 1 && own != j.end() && own->is_string() && own->get<std::string>() == id;
}

std::string cantStartText(int port, std::string_view holder, bool denied, bool answered) {
  // The reserved-range text is chosen only when access was refused, nothing answered and no holder
  // is known.
  if (denied && !answered && holder.empty()) return portTakenText(port, true);
  std::string text = "Port " + std::to_string(port) + " is being used by another program.";
  if (!holder.empty()) text += " It is held by " + std::string(holder) + ".";
  return text;
}

std::string handedOverText(size_t pathsGiven, const fetchReply& share) {
  if (pathsGiven == 0) return "Kivo is already running: its window is in front.";
  json names = share.complete && share.status == 200 ? json::parse(share.body, nullptr, false) : json();
  // A share reply that is incomplete, not 200 or not an array counts as none sent: with 3 paths
  // and an array of 2 the text is "Sent 2 items to the running Kivo (1 path was not a file or
  // folder)."
  size_t sent = names.is_array() ? names.size() : 0;
  std::string text = "Sent " + std::to_string(sent) + (sent == 1 ? " item" : " items") + " to the running Kivo";
  if (sent < pathsGiven) {
    size_t left = pathsGiven - sent;
    text += " (" + std::to_string(left) + (left == 1 ? " path was" : " paths were") + " not a file or folder)";
  }
  return text + ".";
}

bool handOff(std::vector<std::string> paths, std::string* said, bool* answered) {
  // Relative paths are resolved against this process's working folder before they leave it.
  for (auto& p : paths) p = absolutePath(p);
  fetchReply ping = postLocal("/ping", "text/plain", "", false);
  // Any complete reply or any status counts as an answer, even one that is not from Kivo.
  if (answered) *answered = ping.complete || ping.status > 0;
  if (!reachedKivo(ping, gID)) return false;
  fetchReply share;
  if (!paths.empty()) share = postLocal("/api/share", "application/json", jsonText(json(paths)));
  // only a process the user just started may give the foreground away (to the running one)
  allowRunningInstanceForward();
  postLocal("/api/show", "text/plain", "");
  *said = handedOverText(paths.size(), share);
  return true;
}

}  // namespace kivo
