/*
 * Reads the Wi-Fi link on Linux through iw and runs the optimiser script under pkexec. wifiLink
 * returns the first connected interface, named from udev properties or else its driver; when none
 * is connected, only the first interface's adapter is filled in. startElevated spawns pkexec and
 * returns a watch that polls the child without blocking. Their shared child record reaps the
 * process in a detached thread if the watch is dropped first.
 */
#include "api/wifi.h"

#include "api/iw.h"
#include "platform/fspath.h"
#include "platform/linux/spawn.h"
#include "platform/shell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace kivo {

const char* const kOptimiseScriptName = ".optimise.sh";
const char* const kOptimiseRefused = "You said No to the administrator prompt, so nothing was changed.";

namespace {

int reap(pid_t pid, int flags = 0) {
  int st = 0;
  pid_t r;
  // The wait is retried when a signal interrupts it.
  while ((r = waitpid(pid, &st, flags)) < 0 && errno == EINTR) {
  }
  if (r == 0) return -2;  // still running
  if (r < 0) return -1;
  // A child killed by a signal reports 128 plus its number, for example 137 for signal 9, the same
  // form a shell uses.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string describeAdapter(const std::string& ifname) {
  std::string props;
  if (runCapture({"udevadm", "info", "--query=property", "--path=/sys/class/net/" + ifname}, &props) == 0) {
    std::string name = adapterFromUdev(props);
    if (!name.empty()) return name;
  }
  // no hardware database: the driver's name still tells the card apart
  std::error_code ec;
  auto drv = std::filesystem::read_symlink(fsPath("/sys/class/net/" + ifname + "/device/driver"), ec);
  // The driver link's last component is returned, or "" when the link cannot be read.
  return ec ? std::string() : drv.filename().string();
}

}  // namespace

linkInfo wifiLink() {
  linkInfo r;
  std::string dev;
  if (runCapture({"iw", "dev"}, &dev) != 0) {
    r.Verdict = "unknown";
    r.Tip = "Couldn't read Wi-Fi status.";
    return r;
  }
  auto ifs = iwInterfaces(dev);
  for (auto const& name : ifs) {
    std::string link;
    if (runCapture({"iw", "dev", name, "link"}, &link) != 0) continue;
    std::string info;
    // The exit status of info is ignored; parseIw gets whatever was captured.
    runCapture({"iw", "dev", name, "info"}, &info);
    linkInfo one = parseIw(link, info);
    if (!one.Connected) continue;
    one.Adapter = describeAdapter(name);
    return one;
  }
  // With no connected interface, Verdict and Tip keep their defaults.
  if (!ifs.empty()) r.Adapter = describeAdapter(ifs.front());
  return r;
}

std::function<elevation()> startElevated(const std::string& script) {
  // the script is run by the shell as a file, so nothing in its path can become a command
  int error = 0;
  pid_t pid = startProcess({"pkexec", "/bin/sh", script}, -1, -1, false, &error);
  if (pid < 0) return {};
  struct child {
    pid_t pid = -1;
    // -2 matches reap's "still running" result.
    int status = -2;
    ~child() {
      // a run given up on still gets its process reaped when it ends
      if (pid > 0 && status == -2) std::thread([p = pid] { reap(p); }).detach();
    }
  };
  auto c = std::make_shared<child>();
  c->pid = pid;
  return [c]() {
    // Once the status is final it is kept, so the pid is never waited on again after being reaped.
    if (c->status == -2) c->status = reap(c->pid, WNOHANG);
    if (c->status == -2) return elevation::running;
    return pkexecOutcome(c->status);
  };
}

std::string optimiseScript(const optimisePaths& p, bool undo) { return optimiseScriptLinux(p, undo); }

}  // namespace kivo
