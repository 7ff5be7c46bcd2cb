#include "desktop/ui.h"

#include "desktop/hooks.h"
#include "platform/shell.h"
#include "base/globals.h"
#include "base/jsonfile.h"
#include "base/log.h"
#include "base/urltext.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

namespace kivo {

namespace {

using dispatchFn = std::function<void(std::function<void()>)>;
using raiseFn = std::function<void()>;

// Readers on any thread see the old hook or the new one, never a mixture.
std::atomic<std::shared_ptr<const dispatchFn>> gDispatch;
std::atomic<std::shared_ptr<const raiseFn>> gRaise;
std::atomic<void*> gWindow{nullptr};

}  // namespace

void runUI(const std::string& url) {
  const desktopHooks* d = desktop();
  if (d && d->runWindow && d->runWindow(url)) return;
  // serving goes on in its own threads until "Turn off Kivo" ends the process
  openKeyedURL(url);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::string redirectPage(const std::string& url) {
  // the URL is ours (host, port and a URL-safe key), but nothing in it may end the attribute or
  // the script
  std::string safe;
  for (char c : url) {
    if (c == '"' || c == '<' || c == '>' || c == '\\' || c == '\'' || c == '&') continue;
    safe += c;
  }
  return "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + safe + "\"><title>Kivo</title>"
         "<script>location.replace(\"" + safe + "\")</script>\n";
}

std::string fileURL(const std::string& path) {
  return std::string("file://") + (path.empty() || path.front() != '/' ? "/" : "") + percentEncode(path, "/:");
}

void openKeyedURL(const std::string& url) {
  std::string path = dataPath(".open.html");
  // Where the file cannot be written, the browser gets the plain URL: the user must see the page.
  if (!writeFileAtomic(path, redirectPage(url), 0600)) {
    logLine("can't write %s, the browser gets the address with its key", path.c_str());
    openURL(url);
    return;
  }
  openURL(fileURL(path));
}

void runOnUI(std::function<void()> fn) {
  auto d = gDispatch.load();
  if (d) {
    (*d)(std::move(fn));
  } else {
    fn();
  }
}

void raiseWindow() {
  auto r = gRaise.load();
  if (r) (*r)();
}

void* windowHandle() { return gWindow.load(); }

void publishWindow(void* handle, dispatchFn dispatch, raiseFn raise) {
  gWindow.store(handle);
  gDispatch.store(std::make_shared<const dispatchFn>(std::move(dispatch)));
  gRaise.store(std::make_shared<const raiseFn>(std::move(raise)));
}

}  // namespace kivo
