// A shared folder whose files carry any names the disk allows: the walk and its manifest answer
// stay well-formed JSON.
#include "fuzzutil.h"
#include "stores/folder_summaries.h"
#include "base/jsonfile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kivo;

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string root = fuzzDataDir() + "-walk";
  fs::remove_all(root);
  fs::create_directories(root);
  std::string_view in = asText(data, size);
  // each line is a relative path; NUL cannot be in a name
  size_t start = 0;
  int made = 0;
  while (start <= in.size() && made < 16) {
    size_t nl = in.find('\n', start);
    std::string rel(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? in.size() + 1 : nl + 1;
    if (rel.empty() || rel.find('\0') != std::string::npos || rel.size() > 200) continue;
    fs::path p = fs::path(root) / fs::path(rel).relative_path();
    auto canon = fs::weakly_canonical(p).string();
    if (canon.compare(0, root.size() + 1, root + "/") != 0) continue;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream(p) << rel;
    ++made;
  }
  invalidateDirCache();
  auto sum = summarize(root);
  ojson list = ojson::array();
  for (auto const& f : sum->files) list.push_back(ojson{{"rel", f.rel}, {"size", f.size}});
  std::string text = jsonText(list);
  if (!json::accept(text)) std::abort();
  return 0;
}
