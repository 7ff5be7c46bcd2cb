// One file served under a chosen name through the real server layer, as a download serves it,
// with what the counting hook hears summed.
#pragma once

#include "testutil.h"

#include "http/ranges.h"
#include "platform/files.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

class servedFileTest : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    srv = std::make_unique<testServer>([this](request& r, response& w) {
      fileInfo info;
      osFile f = openForReading(path, &info);
      serveContent(r, w, f, info.size, mtime, name, [this](int64_t n) {
        counted += n;
        return true;
      });
      closeFile(f);
      ++served;
    });
  }
  void TearDown() override {
    srv.reset();
    dataDirTest::TearDown();
  }
  void setServed(const std::string& content, const std::string& as) {
    path = file("served");
    spit(path, content);
    name = as;
  }
  reply ask(const std::string& method, const headerList& h = {}) {
    counted = 0;
    int before = served;
    reply r = call(srv->port, method, "/x", "", h);
    // the handler reports its last piece just after the client has its answer, and the next case
    // changes the file
    waitUntil(std::chrono::seconds(2), [&] { return served != before; });
    return r;
  }
  std::unique_ptr<testServer> srv;
  std::string path, name;
  std::chrono::system_clock::time_point mtime{};
  std::atomic<int64_t> counted{0};
  std::atomic<int> served{0};
};
