// The laptop's onboarding, link and update panels against the real program. Stand-ins for iw,
// udevadm and pkexec come first on the program's PATH; files in the test's folder tell them what to
// answer, so one start of the program sees every link. The program is a copy whose release feed
// points at a local port that hangs up on it: the check is seen to happen, and to fail.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {fileURLToPath} from "node:url";
import {after, before, describe, test} from "node:test";
import {LAPTOP_VIEWPORT, VERSION, hasPhoneAddr, json, launch, openLaptopPaused, recordRequests, request, shot, startKivo, waitUntil} from "./helpers.mjs";

const FIXTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fixtures/iw");
const REFUSED = "You said No to the administrator prompt, so nothing was changed.";
const CARD = "Intel Corporation Wi-Fi 6 AX201";

function tool(bin, name, body) {
  fs.writeFileSync(path.join(bin, name), "#!/bin/sh\n" + body, {mode: 0o755});
}

// Quoted for sh.
const q = s => "'" + s.replaceAll("'", "'\\''") + "'";

function standIns(tmp) {
  const bin = path.join(tmp, "bin");
  fs.mkdirSync(bin);
  const T = q(tmp), F = q(FIXTURES + "/");
  const note = `echo "$(basename "$0") $*" >>${T}/calls\n`;
  // link: a fixture name (5he, 24), "nocard" (iw lists no interface) or "fail" (iw itself fails)
  tool(bin, "iw", note + `mode=$(cat ${T}/link)
case "$mode:$*" in
  fail:*) echo "nl80211 not found." >&2; exit 1 ;;
  nocard:dev) ;;
  *:dev) cat ${F}dev.txt ;;
  *:"dev wlp2s0 link") cat ${F}"link-$mode.txt" ;;
  *:"dev wlp2s0 info") cat ${F}"info-$mode.txt" ;;
  *) echo "command failed: No such device (-19)" >&2; exit 237 ;;
esac
`);
  tool(bin, "udevadm", `[ "$*" = 'info --query=property --path=/sys/class/net/wlp2s0' ] || exit 1
printf 'ID_VENDOR_FROM_DATABASE=Intel Corporation\\nID_MODEL_FROM_DATABASE=Wi-Fi 6 AX201\\n'
`);
  // pkexec: "refuse" is the dismissed prompt; otherwise the result lands beside the script, as the
  // script itself would leave it, and tells an undo from its script
  tool(bin, "pkexec", note + `[ "$(cat ${T}/pkexec)" = refuse ] && exit 126
out="$(dirname "$2")/.optimise.json"
if grep -qx 'UNDO=true' "$2"; then
  printf '{"state":"done","undo":true,"log":["Wi-Fi card: ${CARD}","Wi-Fi power saving: back to before"]}' >"$out"
else
  printf '{"state":"done","undo":false,"log":["Wi-Fi card: ${CARD}","Firewall: Kivo allowed on every network"]}' >"$out"
fi
`);
  return bin;
}

// A copy of the program whose release feed is `base` (the feed's bytes replaced in place).
function withFeed(binary, base, tmp) {
  // a Linux build reads its feed from the release place's "linux" folder
  let feed = "https://updates.kivo.example/linux";
  const cache = path.join(path.dirname(binary), "CMakeCache.txt");
  if (fs.existsSync(cache)) {
    const m = fs.readFileSync(cache, "utf8").match(/^KIVO_RELEASE_URL:STRING=(.*)$/m);
    if (m) feed = m[1].replace(/\/+$/, "") + "/linux";
  }
  const bytes = fs.readFileSync(binary);
  const at = bytes.indexOf(Buffer.from(feed + "\0"));
  if (at < 0 || bytes.indexOf(Buffer.from(feed + "\0"), at + 1) >= 0) throw new Error("can't find the feed " + feed + " in " + binary);
  if (base.length > 255) throw new Error("the feed's place holds 255 bytes");
  bytes.fill(0, at, at + Math.max(feed.length, base.length) + 1);
  bytes.write(base, at, "latin1");
  const copy = path.join(tmp, "kivo");
  fs.writeFileSync(copy, bytes, {mode: 0o755});
  return copy;
}

// A feed that takes the request and hangs up: a transport failure, seen to have happened.
function brokenFeed() {
  let asked;
  const seen = new Promise(r => { asked = r; });
  const srv = net.createServer(sock => {
    sock.once("data", d => { asked(d.toString("latin1").split("\r\n")[0]); sock.destroy(); });
    sock.on("error", () => {});
  });
  return new Promise(resolve => srv.listen(0, "127.0.0.1", () => resolve({srv, seen, port: srv.address().port})));
}

describe("laptop panels against the real endpoints", {timeout: 60000}, () => {
  let tmp, feed, kivo, browser, page, sent;
  const mode = (name, v) => fs.writeFileSync(path.join(tmp, name), v);
  const calls = () => { try { return fs.readFileSync(path.join(tmp, "calls"), "utf8").split("\n").filter(Boolean); } catch { return []; } };
  const poll = fn => page.evaluate(name => window[name](), fn);

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-realpanels-"));
    const bin = standIns(tmp);
    mode("link", "nocard");
    mode("pkexec", "run");
    feed = await brokenFeed();
    const binary = withFeed(process.env.KIVO_BINARY, `http://127.0.0.1:${feed.port}`, tmp);
    kivo = await startKivo(null, {binary, env: {
      PATH: bin + ":" + process.env.PATH, XDG_DATA_HOME: path.join(tmp, "share"),
      http_proxy: undefined, https_proxy: undefined, HTTP_PROXY: undefined, HTTPS_PROXY: undefined,
      all_proxy: undefined, ALL_PROXY: undefined,
    }});
    browser = await launch();
    page = await browser.context.newPage();
    await page.setViewportSize(LAPTOP_VIEWPORT);
    sent = recordRequests(page);
    await openLaptopPaused(page, kivo);
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
    feed?.srv.close();
    if (tmp) fs.rmSync(tmp, {recursive: true, force: true});
  });

  test("link card draws the program's report of each link", async () => {
    const bad = "bad";
    const cases = [
      ["5he", {chip: "Fast", cls: "chip good", rate: "961Mbps link", detail: "Wi-Fi 6 · 5 GHz · Pixel: hotspot",
               tip: "Up to about 96 MB/s. ", tipCls: ""}],
      ["24", {chip: "Slow", cls: "chip bad", rate: "130Mbps link", detail: "Wi-Fi 4 · 2.4 GHz · Home 2.4",
              tip: "Up to about 13 MB/s. You're on 2.4 GHz, the slow band. Switch to 5 GHz: turn on your phone's hotspot " +
                   "set to 5 GHz (Mobile Hotspot → Configure → Band) and connect the laptop to it, or use your router's " +
                   "5 GHz Wi-Fi. Expect several times faster.", tipCls: bad}],
      ["nocard", {chip: "Not connected", cls: "chip bad", rate: "Offline", detail: "",
                  tip: "Laptop isn't on Wi-Fi. Turn on your phone's Mobile Hotspot (5 GHz) and connect the laptop to it.", tipCls: bad}],
      ["fail", {chip: "Unknown", cls: "chip", rate: "–", detail: "Wi-Fi details unavailable",
                tip: "Sending and receiving work as usual; only the speed advice is missing.", tipCls: "muted"}],
    ];
    for (const [link, want] of cases) {
      mode("link", link);
      await poll("pollLink");
      const got = await page.evaluate(() => ({
        chip: linkChip.textContent, cls: linkChip.className, rate: linkRate.textContent, detail: linkDetail.textContent,
        tip: linkTip.textContent, tipCls: linkTip.className,
      }));
      assert.deepEqual(got, want, link);
    }
    assert.ok(calls().includes("iw dev wlp2s0 link"), "the program asked the stand-in");
  });

  test("onboarding steps from the real link and status; I'm done is kept", async () => {
    const state = () => page.evaluate(() => ({
      link: obLink.textContent, done: [obStep1, obStep2, obStep3].map(s => s.classList.contains("done")), pair: obPair.textContent,
    }));
    const rows = [
      ["nocard", {link: "Not on Wi-Fi yet", done: [false, false, false], pair: ""}],
      ["fail", {link: "Wi-Fi details unavailable", done: [false, false, false], pair: ""}],
      ["24", {link: "Now on 2.4 GHz — switch to 5 GHz", done: [false, false, false], pair: ""}],
      ["5he", {link: "✓ Connected on 5 GHz", done: [false, true, false], pair: ""}],
    ];
    for (const [link, want] of rows) {
      mode("link", link);
      await poll("pollOnboarding");
      assert.deepEqual(await state(), want, link);
    }

    // the code the card shows pairs a phone with the running program
    const code = await page.textContent("#obCode");
    assert.match(code, /^\d{3} \d{3}$/);
    const phone = await hasPhoneAddr();
    const paired = await request("POST", "/api/pair?code=" + code.replace(" ", ""), {phone});
    assert.equal(paired.status, 200, paired.body.toString());
    await poll("pollOnboarding");
    assert.deepEqual(await state(), {link: "✓ Connected on 5 GHz", done: [true, true, true], pair: "✓ Paired"});
    mode("link", "24");
    await poll("pollOnboarding");
    assert.deepEqual(await state(), {link: "Now on 2.4 GHz — switch to 5 GHz", done: [true, false, true], pair: "✓ Paired"});
    mode("link", "5he");
    await Promise.all([poll("pollOnboarding"), poll("pollLink")]);
    await page.mouse.move(0, 0);
    await shot(page, "web-real-onboarding.png");

    const settings = await json("GET", `/api/settings?k=${kivo.key}`);
    assert.equal(settings.onboarded, false);
    const from = sent.length;
    const saved = page.waitForResponse(r => new URL(r.url()).pathname === "/api/settings" && r.request().method() === "POST");
    await page.click("#obDone");
    assert.equal(await page.locator("#onboard").isVisible(), false);
    assert.equal((await saved).status(), 200);
    const posts = sent.slice(from).filter(r => r.method === "POST");
    assert.deepEqual(posts.map(r => [r.path, JSON.parse(r.body)]), [["/api/settings", {...settings, onboarded: true}]]);
    assert.deepEqual(await json("GET", `/api/settings?k=${kivo.key}`), {...settings, onboarded: true});
    assert.equal(JSON.parse(fs.readFileSync(path.join(kivo.dir, ".settings.json"), "utf8")).onboarded, true);

    // the card starts hidden: only once the settings are read after the reload can it tell
    await page.reload();
    await page.waitForFunction(() => settings.onboarded !== undefined, null, {polling: 50});
    assert.equal(await page.locator("#onboard").isVisible(), false);
  });

  test("optimiser: done, undo, then a refused prompt", async () => {
    const cases = [
      ["run", "#optBtn", {log: `Wi-Fi card: ${CARD} · Firewall: Kivo allowed on every network`, cls: "", undo: true}],
      ["run", "#undoBtn", {log: `Wi-Fi card: ${CARD} · Wi-Fi power saving: back to before`, cls: "", undo: false}],
      ["refuse", "#optBtn", {log: REFUSED, cls: "bad", undo: false}],
    ];
    for (const [pk, button, want] of cases) {
      mode("pkexec", pk);
      const before = calls().filter(c => c.startsWith("pkexec")).length;
      await page.click(button);
      await page.waitForFunction(() => optLog.textContent === "Approve the administrator prompt…");
      assert.ok(await page.locator("#optBtn").isDisabled(), "disabled while it runs");
      // the program looks for the result once a second; once it has it, the page's next (paused)
      // second asks
      await waitUntil(async () => (await json("GET", `/api/optimise/status?k=${kivo.key}`)).state !== "running",
                      "the optimiser's end");
      await page.clock.runFor(1000);
      await page.waitForFunction(() => !optBtn.disabled);
      const got = await page.evaluate(() => ({log: optLog.textContent, cls: optLog.className, undo: !undoBtn.hidden}));
      assert.deepEqual(got, want, button + " " + pk);
      const runs = calls().filter(c => c.startsWith("pkexec"));
      assert.equal(runs.length, before + 1, "one elevated start per click");
      assert.equal(runs.at(-1), "pkexec /bin/sh " + path.join(kivo.dir, ".optimise.sh"));
    }
    assert.deepEqual(await json("GET", `/api/optimise/status?k=${kivo.key}`), {state: "cancelled", error: REFUSED});
  });

  test("update banner stays hidden when the feed can't be reached; screenshot", async () => {
    const asked = await Promise.race([feed.seen, new Promise(r => setTimeout(() => r(null), 15000).unref())]);
    assert.ok((asked ?? "").startsWith(`GET /latest.json?v=${VERSION} HTTP`), `the program asked the feed: ${asked}`);
    // the hang-up reaches the program at once: a check that took the failure for a release would
    // have said so well within this
    const FAILED_CHECK_ENDS_MS = 300;
    await new Promise(r => setTimeout(r, FAILED_CHECK_ENDS_MS));
    assert.deepEqual(await json("GET", `/api/update?k=${kivo.key}`),
                     {current: VERSION, state: "idle", error: "", checkError: "the update server can't be reached (are you online?)"});
    await page.evaluate(() => { updBanner.hidden = false; });
    await poll("pollUpdate");
    assert.equal(await page.locator("#updBanner").isVisible(), false);

    mode("link", "5he");
    await poll("pollLink");
    assert.deepEqual(sent.errors, [], "script errors");
    await page.mouse.move(0, 0);
    await shot(page, "web-real-laptop.png");
  });
});
