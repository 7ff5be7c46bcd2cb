#include "api/zip.h"

#include "api/list_answer.h"
#include "api/paths.h"
#include "api/zip_stream.h"
#include "http/jsonbody.h"
#include "http/reply.h"
#include "platform/files.h"
#include "stores/folder_summaries.h"
#include "stores/phones.h"
#include "stores/sending.h"
#include "stores/zip_selections.h"

#include <algorithm>

namespace kivo {

namespace {

constexpr size_t kMaxSelectionBody = size_t{4} << 20;

struct zipParts {
  std::vector<zipMember> members;
  std::vector<std::string> paths;
  std::vector<uint32_t> rowOf;
  std::vector<zipRow> rows;
};

// Adds the row name with what a download of it would fetch: a file as itself, a folder as the
// files of its manifest below the folder's name. False when the name offers nothing.
bool addRow(const std::string& name, zipParts* out) {
  std::string root;
  bool isDir = false;
  if (!folderRoot(name, &root, &isDir)) return false;
  auto row = static_cast<uint32_t>(out->rows.size());
  zipRow zr{name, name, 0};
  if (isDir) {
    zr.counter = name + "/";  // where the folder row's progress sums its members' counters
    bool current = false;
    auto sum = summarize(root, &current);
    for (auto const& f : sum->files) {
      std::string full = root + "/" + f.rel;
      fileInfo info;
      info.size = f.size;
      info.mtimeNs = f.mtimeNs;
      // A summary whose watch has heard nothing is what a walk would find now, and looking again
      // at every member cost a folder of 4,000 files 15 ms before its first byte. An older one is
      // checked: a member gone or replaced since is left out, as the next walk would. (The send
      // still opens each member only if it is the one laid out.)
      if (!current && (statPath(full, false, &info) != pathState::exists || info.kind != fileKind::file)) continue;
      out->members.push_back(zipMember{name + "/" + f.rel, info.size, info.mtimeNs});
      out->paths.push_back(std::move(full));
      out->rowOf.push_back(row);
      zr.size += info.size;
    }
  } else {
    std::string full;
    fileInfo info;
    if (!resolvePath(name, &full) || statPath(full, true, &info) != pathState::exists || info.kind != fileKind::file)
      return false;
    out->members.push_back(zipMember{name, info.size, info.mtimeNs});
    out->paths.push_back(std::move(full));
    out->rowOf.push_back(row);
    zr.size = info.size;
  }
  out->rows.push_back(std::move(zr));
  return true;
}

// The names of the rows a phone's list offers.
std::vector<std::string> offeredNames() {
  std::vector<std::string> names;
  auto answer = listAnswer(false);
  json rows = json::parse(*answer, nullptr, false);
  if (!rows.is_array()) return names;
  for (auto const& row : rows) {
    if (!row.is_object() || !row.contains("name") || !row["name"].is_string()) continue;
    auto text = [&](const char* key) { return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : ""; };
    if (text("from") == "phone" || text("state") == "receiving") continue;
    names.push_back(row["name"].get<std::string>());
  }
  return names;
}

}  // namespace

void handleZip(request& r, response& w) {
  std::string one = r.path.substr(std::min<size_t>(r.path.size(), 5));
  std::vector<std::string> names;
  std::string fileName;
  if (!one.empty()) {
    names.push_back(one);
    fileName = one + ".zip";
  } else if (hasQuery(r, "sel")) {
    auto kept = selectionOf(query(r, "sel"));
    if (!kept) return httpError(w, 404, "This selection is no longer on the laptop. Select the files again.");
    names = std::move(*kept);
    fileName = "Kivo selection.zip";
  } else if (hasQuery(r, "all")) {
    names = offeredNames();
    fileName = "Kivo files.zip";
  } else {
    return httpError(w, 404, "404 page not found");
  }
  // the same rows in the same order, however the list sorts them today: the zip's bytes must not
  // move between a download and its resumption
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (auto const& n : names) {
    if (isStoppedOnLaptop(n)) return httpError(w, 410, "Stopped on the laptop");
  }
  zipParts parts;
  size_t found = 0;
  for (auto const& n : names) found += addRow(n, &parts) ? 1 : 0;
  if (!one.empty() && found == 0) return httpError(w, 404, "404 page not found");
  if (found == 0 && !names.empty())
    return httpError(w, 404, "None of these items is on the laptop any more.");
  zipJob job = makeZipJob(std::move(parts.members), std::move(parts.paths), std::move(parts.rowOf),
                          std::move(parts.rows));
  std::vector<std::string> rowNames;
  for (auto const& row : job.rows) rowNames.push_back(row.name);
  auto mark = noteFetch(r, std::move(rowNames));
  serveZip(r, w, job, fileName);
}

void handleZipSelection(request& r, response& w) {
  if (r.method != "POST") return httpError(w, 405, "Use POST with a list of names.");
  std::string body;
  if (readBodyWithin(r, kMaxSelectionBody, &body) == bodyStatus::tooLarge)
    return httpError(w, 413, "Too many items for one zip. Select fewer, or download all.");
  textList list;
  if (parseTextList(body, false, &list) != bodyStatus::ok || list.size() == 0)
    return httpError(w, 400, "Send a list of item names.");
  std::vector<std::string> names;
  names.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) return httpError(w, 400, "An item name is empty.");
    names.emplace_back(list[i]);
  }
  std::string token = keepSelection(std::move(names));
  writeJSON(w, json{{"token", token}, {"url", "/zip/?sel=" + token}});
}

}  // namespace kivo
