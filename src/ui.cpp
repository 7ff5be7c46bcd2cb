#include "ui.h"

#include <atomic>
#include <memory>

namespace {

using dispatchFn = std::function<void(std::function<void()>)>;
using raiseFn = std::function<void()>;

// Readers on any thread see the old hook or the new one, never a mixture.
std::atomic<std::shared_ptr<const dispatchFn>> gDispatch;
std::atomic<std::shared_ptr<const raiseFn>> gRaise;
std::atomic<void*> gWindow{nullptr};

}  // namespace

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
