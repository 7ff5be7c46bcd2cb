// The release feed as a release publishes it: the record the self-update reads (version, notes,
// the executable and its digest), with the size and SHA-256 of every file the release offers.
#pragma once

#include "base/urltext.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct releaseFile {
  std::string kind;    // the feed's key for it: "exe" for what the self-update swaps in
  std::string url;
  std::string sha256;  // 64 lowercase hexadecimal digits
  int64_t size = 0;
};

// The feed's JSON text: "version", "notes", then for each file its kind with the URL, kind +
// "Sha256" and kind + "Size", in the order given.
std::string releaseFeed(std::string_view version, std::string_view notes, const std::vector<releaseFile>& files);

// Where a file of the release is downloaded from: base (a trailing "/" or none) and the file's
// name as one percent-encoded segment.
std::string releaseURL(std::string_view base, std::string_view name);

}  // namespace kivo
