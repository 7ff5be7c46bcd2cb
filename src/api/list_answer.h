// The "/api/list" answer, built from the data folder, the shared items and the arriving uploads,
// and kept between requests: the page of every open view asks for it each second, and at tens of
// thousands of entries building it is the costliest thing the program does.
#pragma once

#include <memory>
#include <string>

namespace kivo {

// The answer for the laptop's view (host) or a phone's, a JSON array and a line feed. Rows whose
// sources changed (the folder watcher, the stores' version) are built again; rows that can move
// without telling anyone (transfers, folders, links, shared items elsewhere on the disks, uploads)
// are looked at on every call; the rest is reused, and with nothing moved so are the bytes.
std::shared_ptr<const std::string> listAnswer(bool host);

// The answer as listAnswer gives it, and its gzip form when the caller takes one and it is worth
// having: made the second time the same answer is asked for, and kept with it, so that an answer
// that changes at every request (while transfers run) never costs a compression.
struct listForms {
  std::shared_ptr<const std::string> plain;
  std::shared_ptr<const std::string> gzip;  // null: send plain
};
listForms listAnswerForms(bool host, bool takesGzip);

// The same answer built from nothing, reusing nothing of an earlier call.
std::string buildListAnswer(bool host);

}  // namespace kivo
