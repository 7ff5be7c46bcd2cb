#include "desktop/ui.h"

#include "desktop/hooks.h"
#include "platform/shell.h"

#include <atomic>
#include <chrono>
#include <memory>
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
  openURL(url);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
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
