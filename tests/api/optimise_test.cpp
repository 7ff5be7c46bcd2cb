// The optimiser: its scripts, and whole runs through a stand-in pkexec and stand-in system tools.
#include "testutil.h"
#include "program/routes.h"

#include "base/globals.h"
#include "base/log.h"
#include "http/reply.h"
#include "api/optimise.h"
#include "api/wifi.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace kivo;

using namespace std::chrono_literals;

namespace {

// The access key sent as the k query parameter on every request the fixture makes.
const std::string kKey = "Ab3-_xYz9QwE";
// Folder of iw fixture files, found from this source file's own path by cutting __FILE__ at its
// last slash.
const std::string kFixtures = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../fixtures/iw/";

// Checks the Windows script by its text, and the Linux script also by a shell syntax check.
TEST(optimiseScripts, valuesAreQuotedForTheirShell) {
  optimisePaths p;
  p.out = "C:/Users/O'Brien/Kivo/.optimise.json";
  p.exe = "C:/Program Files/Kivo/Kivo.exe";
  p.backup = "C:/Users/O\u2019Neil %UNDO%/.optimise_backup.json";
  p.power = "C:/Users/x/.optimise_power.txt";
  std::string ps = optimiseScriptWindows(p, true);
  // PowerShell single-quoted strings escape a quote by doubling it, so each ' in a path appears as
  // ''.
  EXPECT_NE(ps.find("$out = 'C:/Users/O''Brien/Kivo/.optimise.json'\n"), std::string::npos);
  EXPECT_NE(ps.find("$exe = 'C:/Program Files/Kivo/Kivo.exe'\n"), std::string::npos);
  // PowerShell also closes a string at a typographic quote, and a placeholder's name in a path is text
  EXPECT_NE(ps.find("$backupPath = 'C:/Users/O\u2019\u2019Neil %UNDO%/.optimise_backup.json'\n"), std::string::npos);
  EXPECT_NE(ps.find("$undo = $true\n"), std::string::npos);
  EXPECT_NE(optimiseScriptWindows(p, false).find("$undo = $false\n"), std::string::npos);
  // Every placeholder is replaced, and the script carries no carriage returns.
  for (const char* gone : {"%OUT%", "%EXE%", "%POWER%", "\r"}) EXPECT_EQ(ps.find(gone), std::string::npos) << gone;
  // Fixed parts of the Windows script that must come through substitution unchanged.
  for (const char* kept : {"19cbb8fa-5279-450e-9fac-8a3d5fedd0c1", "12bbebe6-58d6-4636-95bb-3217ef867c1a",
                           "'*802.11n/ac/ax Wireless Mode*', '*802.11ax*'", "'Wi-Fi restarted to apply changes'",
                           "'Nothing to undo'", "-Depth 3", "-Raw -Encoding UTF8 | ConvertFrom-Json)) { $e }"})
    EXPECT_NE(ps.find(kept), std::string::npos) << kept;

  // the firewall advice's fix: its step alone, and it takes away the Block rules that beat any Allow
  p.firewallOnly = true;
  // With firewallOnly set, the script sets its flag, and the tuning block is guarded by that flag,
  // so only the firewall step runs.
  std::string fw = optimiseScriptWindows(p, false);
  EXPECT_NE(fw.find("$firewallOnly = $true\n"), std::string::npos);
  EXPECT_NE(fw.find("Where-Object { $_.Program -eq $exe } | Get-NetFirewallRule"), std::string::npos);
  EXPECT_NE(fw.find("$_.Action -eq 'Block'"), std::string::npos);
  EXPECT_NE(fw.find("if (-not $undo -and -not $firewallOnly) {"), std::string::npos);
  // Cleared again so that the Linux script below is a full run.
  p.firewallOnly = false;

  std::string sh = optimiseScriptLinux(p, false);
  // POSIX sh has no escape inside single quotes. A quote therefore ends the string, is written as
  // \', and a new quoted string opens.
  EXPECT_NE(sh.find("OUT='C:/Users/O'\\''Brien/Kivo/.optimise.json'\n"), std::string::npos);
  EXPECT_NE(sh.find("UNDO=false\n"), std::string::npos);
  std::string tmp = makeTempDir();
  spit(tmp + "/check.sh", sh);
  // sh -n parses the script without running any of it, so a quoting mistake shows up here as a
  // nonzero status.
  EXPECT_EQ(system(("sh -n " + tmp + "/check.sh").c_str()), 0);
  removeTree(tmp);
}

// The gate that gatedWait blocks on. While it is closed, a run parks in its wait until the test
// opens it. gateEntered tells the test that the run has reached its wait loop.
std::mutex gateMu;
std::condition_variable gateCv;
bool gateOpen = true;
int gateEntered = 0;
// Atomic because the run calls the wait on its own thread while the test thread reads the count.
std::atomic<int> gWaits{0};

// Counts a wait without sleeping, so the 180 tries of the hang test pass in moments.
void countedWait() { ++gWaits; }
// The program's pause between looks for the script's result (a second), shortened: long enough for
// a stand-in run to end within the 180 tries, even on a busy machine.
constexpr auto kShortPause = 50ms;
void shortWait() { std::this_thread::sleep_for(kShortPause); }

void gatedWait() {
  std::unique_lock<std::mutex> lk(gateMu);
  ++gateEntered;
  gateCv.notify_all();
  // Bounded at 20 seconds, so a test that fails before opening the gate still lets the run finish.
  gateCv.wait_for(lk, 20s, [] { return gateOpen; });
  lk.unlock();
  shortWait();
}

// A data folder whose name needs quoting, stand-ins for pkexec and every tool the script runs
// (each notes its arguments in "calls"), and the routes.
class boostTest : public routesServerTest {
 protected:
  boostTest() : routesServerTest(kKey) {}
  // Writes the tool scripts and points the data folder at a path holding a quote, double quotes,
  // $HOME and backticks. Any unquoted use of that path in a script would break or expand.
  void prepare() override {
    bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    data = dir + "/it's \"mine\" $HOME `id`";
    mkdir(data.c_str(), 0755);
    gDataDir = data;
    // bin goes first on PATH, so the scripts written below are found before any system tool of the
    // same name.
    setenv("PATH", (bin + ":" + env.was("PATH", "/usr/bin:/bin")).c_str(), 1);
    // Selects what the pkexec script does; tests change it before a run.
    setenv("KIVO_TEST_PKEXEC", "run", 1);
    gWaits = 0;
    // Replaces the pause between looks at the result with kShortPause, and resets the run status
    // so each test starts idle.
    setOptimiseWait(shortWait);
    resetOptimiseStatus();
    openLogs(data);

    // The line each tool starts with: it appends the tool's own name and arguments to bin/calls,
    // one line per call.
    std::string note = "echo \"$(basename \"$0\") $*\" >>'" + bin + "/calls'\n";
    // With refuse it exits 126 and with noagent 127. With hang it writes its pid and sleeps 30
    // seconds. With odd it writes a result with an unknown state next to the script passed as $2.
    // Otherwise it runs its arguments.
    tool("pkexec", note +
                       "case \"$KIVO_TEST_PKEXEC\" in\n"
                       "  refuse) exit 126 ;;\n"
                       "  noagent) exit 127 ;;\n"
                       "  hang) echo $$ >'" + bin + "/hang.pid'; exec sleep 30 ;;\n"
                       "  odd) echo '{\"state\":5}' >\"$(dirname \"$2\")/.optimise.json\" ;;\n"
                       "  *) exec \"$@\" ;;\n"
                       "esac\n");
    // "dev" prints the fixture listing. "get power_save" reads back the last value set, or on at
    // first. "set power_save" stores its fifth argument, the new value.
    tool("iw", note + "case \"$*\" in\n"
                      "  dev) cat '" + kFixtures + "dev.txt' ;;\n"
                      "  'dev wlp2s0 get power_save') echo \"Power save: $(cat '" + bin + "/ps' 2>/dev/null || echo on)\" ;;\n"
                      "  'dev wlp2s0 set power_save '*) echo \"$5\" >'" + bin + "/ps' ;;\n"
                      "  *) exit 1 ;;\n"
                      "esac\n");
    tool("udevadm", "printf 'ID_VENDOR_FROM_DATABASE=Intel Corporation\\nID_MODEL_FROM_DATABASE=Wi-Fi 6 AX201\\n'\n");
    tool("ufw", note + "[ \"$1\" = status ] && echo 'Status: active'\nexit 0\n");
    tool("firewall-cmd", note + "echo 'not running'; exit 252\n");
    // Lists one wireless and one wired active connection; the tests expect only the wireless one's
    // power saving to be changed.
    tool("nmcli", note + "case \"$*\" in\n"
                         "  '-t -f UUID,TYPE connection show --active') printf 'ab12-cd34:802-11-wireless\\nee99:802-3-ethernet\\n' ;;\n"
                         "  '-g 802-11-wireless.powersave connection show ab12-cd34') echo 'default' ;;\n"
                         "esac\n");
  }
  // The server stops first, so that no run keeps using the tools. A hung pkexec's sleep is then
  // killed by the pid it wrote, so it does not outlive the test.
  void TearDown() override {
    srv.reset();
    setOptimiseWait(nullptr);
    env.restore();
    std::string pid = slurp(bin + "/hang.pid");
    if (!pid.empty()) kill(atoi(pid.c_str()), SIGKILL);
    routesServerTest::TearDown();
  }
  void tool(const std::string& name, const std::string& body) {
    spit(bin + "/" + name, "#!/bin/sh\n" + body);
    chmod((bin + "/" + name).c_str(), 0755);
  }
  json post(const std::string& query = "") {
    return json::parse(call(srv->port, "POST", "/api/optimise?k=" + kKey + query).body);
  }
  json status() { return json::parse(call(srv->port, "GET", "/api/optimise/status?k=" + kKey).body); }
  // Starts a run and waits (bounded) for its result.
  json run(const std::string& query = "") {
    // The POST must answer running at once; the status is then polled for up to 20 seconds until
    // it leaves running.
    EXPECT_EQ(post(query), json::parse(R"({"state":"running"})"));
    json s;
    waitUntil(20s, [&] { return (s = status())["state"] != "running"; });
    return s;
  }
  std::string calls() { return slurp(bin + "/calls"); }
  // Matches whole lines: a newline is put in front of the log so the first line matches too, and
  // each logged line ends in one.
  bool called(const std::string& line) {
    std::string all = "\n";
    all += calls();
    return all.find("\n" + line + "\n") != std::string::npos;
  }
  std::string at(const char* name) { return data + "/" + name; }
  std::string bin, data;
  keptEnv env{"PATH", "KIVO_TEST_PKEXEC"};
};

// The expected finished result: the card line built from the udevadm script's output comes first,
// then the given log lines.
json done(bool undo, std::vector<std::string> log) {
  log.insert(log.begin(), "Wi-Fi card: Intel Corporation Wi-Fi 6 AX201");
  return json{{"state", "done"}, {"undo", undo}, {"log", log}};
}

TEST_F(boostTest, optimiseTwiceThenUndoRestoresWhatWasThere) {
  EXPECT_EQ(status(), json::parse(R"({"state":"idle"})"));
  json first = run("&undo=true");  // only "1" asks for an undo
  EXPECT_EQ(first, done(false, {"Firewall: Kivo allowed on every network",
                                "Wi-Fi power saving: off, on charger and on battery"}));
  EXPECT_TRUE(called("pkexec /bin/sh " + at(".optimise.sh")));
  EXPECT_TRUE(called("ufw allow 8765/tcp comment Kivo"));
  EXPECT_TRUE(called("ufw allow 47821/udp comment Kivo"));
  EXPECT_TRUE(called("iw dev wlp2s0 set power_save off"));
  EXPECT_TRUE(called("nmcli connection modify ab12-cd34 802-11-wireless.powersave 2"));
  EXPECT_FALSE(called("nmcli connection modify ee99 802-11-wireless.powersave 2"));
  // The backup holds what was there before the change: power save on from iw, and default from
  // nmcli.
  EXPECT_EQ(slurp(at(".optimise_power.txt")), "iw wlp2s0 on\nnm ab12-cd34 default\n");
  // A finished run removes its script.
  EXPECT_NE(access(at(".optimise.sh").c_str(), F_OK), 0);
  EXPECT_NE(slurp(data + "/.kivo.log").find("optimiser (undo=false): " + jsonText(first)), std::string::npos);

  // the second run finds power saving off and keeps the values from before the first
  EXPECT_EQ(run()["state"], "done");
  // The backup is unchanged after the second run; overwriting it with the "off" values would lose
  // what undo must restore.
  EXPECT_EQ(slurp(at(".optimise_power.txt")), "iw wlp2s0 on\nnm ab12-cd34 default\n");

  EXPECT_EQ(run("&undo=1"), done(true, {"Wi-Fi power saving: back to before"}));
  EXPECT_TRUE(called("iw dev wlp2s0 set power_save on"));
  EXPECT_TRUE(called("nmcli connection modify ab12-cd34 802-11-wireless.powersave default"));
  EXPECT_EQ(slurp(bin + "/ps"), "on\n");
  // Undo restores both values and removes the backup, which is why the next undo finds nothing.
  EXPECT_NE(access(at(".optimise_power.txt").c_str(), F_OK), 0);
  EXPECT_FALSE(called("ufw delete allow 8765/tcp"));  // the firewall rule stays

  EXPECT_EQ(run("&undo=1"), done(true, {"Nothing to undo"}));
}

TEST_F(boostTest, theFirewallFixAloneDropsDenyRulesAndTunesNothing) {
  EXPECT_EQ(run("&firewall=1"), done(false, {"Firewall: Kivo allowed on every network"}));
  // ufw takes the first rule that matches: a deny for the port goes before the allow is added
  std::string c = calls();
  // Positions in the call log, which is in call order.
  size_t deny = c.find("ufw delete deny 8765/tcp"), allow = c.find("ufw allow 8765/tcp comment Kivo");
  EXPECT_NE(deny, std::string::npos);
  EXPECT_NE(allow, std::string::npos);
  EXPECT_LT(deny, allow);
  EXPECT_FALSE(called("iw dev wlp2s0 set power_save off"));
  // No backup is written, since power saving was not touched.
  EXPECT_NE(access(at(".optimise_power.txt").c_str(), F_OK), 0);
  // an undo is an undo, whatever else is asked
  EXPECT_EQ(run("&undo=1&firewall=1"), done(true, {"Nothing to undo"}));
}

TEST_F(boostTest, aRefusedPromptChangesNothing) {
  setenv("KIVO_TEST_PKEXEC", "refuse", 1);
  // Exit 126 from pkexec is read as the user declining: the state is cancelled, with
  // kOptimiseRefused.
  EXPECT_EQ(run(), json::parse(R"({"state":"cancelled","error":")" + std::string(kOptimiseRefused) + "\"}"));
  EXPECT_FALSE(called("iw dev"));
  // The script is left in place when it never ran.
  EXPECT_TRUE(access(at(".optimise.sh").c_str(), F_OK) == 0);
}

// A machine that cannot show the prompt is not told that its user said No.
TEST_F(boostTest, noPromptToShowIsSaidSo) {
  setenv("KIVO_TEST_PKEXEC", "noagent", 1);
  // Exit 127 means no prompt could be shown, and is reported as an error rather than as a cancel.
  EXPECT_EQ(run(), json::parse(R"({"state":"error","error":"Couldn't ask for administrator rights, so nothing was changed."})"));
  setenv("PATH", "/nonexistent", 1);  // no pkexec at all
  // With no pkexec on PATH at all, the same kOptimiseNoPrompt message is given.
  EXPECT_EQ(run()["error"], kOptimiseNoPrompt);
  EXPECT_FALSE(called("iw dev"));
}

TEST_F(boostTest, aScriptThatNeverFinishesIsGivenUpAfter180Tries) {
  setenv("KIVO_TEST_PKEXEC", "hang", 1);
  setOptimiseWait(countedWait);
  // A result from an earlier run is placed in the folder first; the new run must not read it as
  // its own answer.
  spit(at(".optimise.json"), R"({"state":"done","undo":false,"log":["from an old run"]})");
  EXPECT_EQ(run(), json::parse(R"({"state":"error","error":"The optimiser didn't finish. Try again."})"));
  // countedWait does not sleep, so the count shows that the run gave up after exactly 180 looks.
  EXPECT_EQ(gWaits, 180);
  EXPECT_TRUE(access(at(".optimise.sh").c_str(), F_OK) == 0);
  EXPECT_NE(access(at(".optimise.json").c_str(), F_OK), 0) << "an old result is never taken for a new one";
}

TEST_F(boostTest, aScriptThatCannotBeWrittenStartsNothing) {
  // A data folder that does not exist, so writing the script fails.
  gDataDir = dir + "/gone";
  EXPECT_EQ(run(), json::parse(R"({"state":"error","error":"Couldn't write the optimiser script."})"));
  // No tool ran, pkexec included.
  EXPECT_EQ(calls(), "");
}

TEST_F(boostTest, anOddResultIsShownAndTheNextRunStillStarts) {
  setenv("KIVO_TEST_PKEXEC", "odd", 1);
  // A result with an unknown state is passed on as written, and it does not stop the next run from
  // starting.
  EXPECT_EQ(run(), json::parse(R"({"state":5})"));
  setenv("KIVO_TEST_PKEXEC", "run", 1);
  EXPECT_EQ(run()["state"], "done");
}

// A second POST during a run must answer running without starting another run.
TEST_F(boostTest, oneRunAtATime) {
  {
    std::lock_guard<std::mutex> lk(gateMu);
    gateOpen = false;
    gateEntered = 0;
  }
  setOptimiseWait(gatedWait);
  EXPECT_EQ(post(), json::parse(R"({"state":"running"})"));
  {
    std::unique_lock<std::mutex> lk(gateMu);
    // Waits until the first run is inside its wait, so the second POST lands mid-run.
    gateCv.wait_for(lk, 10s, [] { return gateEntered > 0; });
  }
  EXPECT_EQ(post("&undo=1"), json::parse(R"({"state":"running"})"));
  EXPECT_EQ(status(), json::parse(R"({"state":"running"})"));
  {
    std::lock_guard<std::mutex> lk(gateMu);
    gateOpen = true;
  }
  gateCv.notify_all();
  waitUntil(20s, [&] { return status()["state"] != "running"; });
  // The result is the first run's, not an undo.
  EXPECT_EQ(status()["undo"], false);
  std::string c = calls();
  size_t n = 0;
  // Counts the pkexec lines in the call log: only one run was started.
  for (size_t at = c.find("pkexec "); at != std::string::npos; at = c.find("pkexec ", at + 1)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST_F(boostTest, onlyTheLaptopMayStartARun) {
  SKIP_WITHOUT_PHONE_ADDR();
  // A POST made with the final true argument, the phone's side, is refused. A GET to the start
  // route is refused too, while the status route still answers 200.
  EXPECT_EQ(call(srv->port, "POST", "/api/optimise?k=" + kKey, "", {}, true).status, 403);
  EXPECT_EQ(call(srv->port, "GET", "/api/optimise?k=" + kKey).status, 403);
  EXPECT_EQ(call(srv->port, "GET", "/api/optimise/status?k=" + kKey, "", {}, true).status, 200);
  EXPECT_EQ(calls(), "");
}

}  // namespace
