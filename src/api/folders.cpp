/*
 * Answers "/api/folder": 404 unless folderRoot finds a directory for the "name" query, null when
 * its summary holds no files, else an array of each file's rel and size.
 */
#include "api/folders.h"

#include "api/paths.h"
#include "http/reply.h"
#include "stores/folder_summaries.h"

namespace kivo {

void handleFolder(request& r, response& w) {
  std::string path;
  bool isDir = false;
  if (!folderRoot(query(r, "name"), &path, &isDir) || !isDir) {
    httpError(w, 404, "404 page not found");
    return;
  }
  auto sum = summarize(path);
  if (sum->files.empty()) {
    writeJSON(w, ojson(nullptr));
    return;
  }
  ojson list = ojson::array();
  for (auto const& f : sum->files) list.push_back(ojson{{"rel", f.rel}, {"size", f.size}});
  writeJSON(w, list);
}

}  // namespace kivo
