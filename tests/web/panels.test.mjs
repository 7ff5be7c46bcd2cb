// The laptop's panels and pollers, against stubbed replies of their endpoints. Each poller is run
// on demand from the test instead of waiting for its timer.
import assert from "node:assert/strict";
import {after, before, describe, test} from "node:test";
import {LAPTOP_VIEWPORT, launch, openLaptopPaused, recordRequests, recordToasts, shot, startKivo, stub} from "./helpers.mjs";

const now = () => Date.now() / 1000;

describe("laptop panels", {timeout: 60000}, () => {
  let kivo, browser, page, sent, toasts;
  const reply = {};  // what each stubbed endpoint answers next
  const posted = [];

  before(async () => {
    kivo = await startKivo();
    browser = await launch();
    page = await browser.context.newPage();
    await page.setViewportSize(LAPTOP_VIEWPORT);
    sent = recordRequests(page);
    toasts = await recordToasts(page);
    reply["/api/settings"] = {onboarded: false, clipboard: true};
    reply["/api/status"] = {paired: false, phone: false, phoneName: ""};
    for (const p of ["/api/status", "/api/settings", "/api/link", "/api/clip", "/api/stats", "/api/update",
                     "/api/optimise", "/api/optimise/status", "/api/update/apply", "/api/pick", "/api/pickfolder", "/api/open",
                     "/api/firewall"]) {
      await stub(page, p, async req => {
        if (req.method() === "POST") posted.push(p + (new URL(req.url()).searchParams.get("undo") ? "?undo=1" : "") + (req.postData() ? " " + req.postData() : ""));
        let v = reply[p];
        if (Array.isArray(v) && v.queue) v = v.length > 1 ? v.shift() : v[0];
        if (typeof v === "function") v = await v();
        return v === undefined ? {__status: 404, body: "404 page not found"} : v;
      });
    }
    await openLaptopPaused(page, kivo);
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
  });

  const text = sel => page.textContent(sel);
  const visible = sel => page.locator(sel).isVisible();
  const poll = fn => page.evaluate(name => window[name](), fn);
  const queue = (...v) => Object.assign(v, {queue: true});

  test("formatters", async () => {
    const cases = [
      ["fmtSize", [0], "0 B"], ["fmtSize", [512], "512 B"], ["fmtSize", [1023], "1023 B"], ["fmtSize", [1024], "1.00 KB"],
      ["fmtSize", [1536], "1.50 KB"], ["fmtSize", [10485760], "10.0 MB"], ["fmtSize", [15.0 * 1048576], "15.0 MB"],
      ["fmtSize", [120.3 * 1073741824], "120.3 GB"], ["fmtSize", [2 * 1024 ** 5], "2048.0 TB"], ["fmtSize", [undefined], "0 B"],
      ["fmtLeft", [59.2], "60s"], ["fmtLeft", [7], "7s"], ["fmtLeft", [0], "0s"], ["fmtLeft", [125], "2m 05s"],
      ["fmtLeft", [119.6], "2m 00s"], ["fmtLeft", [-1], ""], ["fmtLeft", [Infinity], ""], ["fmtLeft", [NaN], ""],
      ["fmtAge", [1000 - 30, 1000e3], "just now"], ["fmtAge", [1000 + 500, 1000e3], "just now"],
      ["fmtAge", [100000 - 60, 100000e3], "1 min ago"], ["fmtAge", [100000 - 3599, 100000e3], "59 min ago"],
      ["fmtAge", [100000 - 7200, 100000e3], "2 h ago"], ["fmtAge", [1e6 - 86400 * 3 - 5, 1e6 * 1e3], "3 d ago"],
      ["badgeText", ["archive.tar.gz"], "GZ"], ["badgeText", ["photo.jpeg"], "JPEG"], ["badgeText", ["report.final"], "FILE"],
      ["badgeText", ["README"], "FILE"], ["badgeText", ["trailing."], "FILE"], ["badgeText", ["a.Mp4"], "MP4"],
    ];
    const got = await page.evaluate(cs => cs.map(([fn, args]) => window[fn](...args)), cases);
    assert.deepEqual(got.map((g, i) => [cases[i][0], cases[i][1], g]), cases.map(c => [c[0], c[1], c[2]]));
  });

  test("speed tracker averages the last 2.5 s and never goes below 0", async () => {
    const got = await page.evaluate(() => [
      speedOf("t", 0, 1000),          // one sample: 0
      speedOf("t", 1000, 2000),       // 1000 B in 1 s
      speedOf("t", 3000, 3000),       // 3000 B in 2 s
      speedOf("t", 6000, 4000),       // oldest (1000 ms) is 3 s old: dropped, 5000 B over 2 s
      speedOf("t", 100, 5000),        // went back: never below 0
    ]);
    assert.deepEqual(got, [0, 1000, 1500, 2500, 0]);
  });

  test("link card", async () => {
    const cases = [
      [{connected: true, band: "5 GHz", radio: "802.11ax", ssid: "Pixel <hotspot>", rx: 866.7, tx: 1200, maxMBs: 62.4, verdict: "good", tip: "Nothing to do."},
       {chip: "Fast", cls: "chip good", rate: "867Mbps link", detail: "Wi-Fi 6 · 5 GHz · Pixel <hotspot>", tip: "Up to about 62 MB/s. ", tipCls: ""}],
      [{connected: true, band: "2.4 GHz", radio: "802.11n", ssid: "", rx: 0, tx: 144.4, maxMBs: 8, verdict: "ok", tip: "Switch to 5 GHz."},
       {chip: "Could be faster", cls: "chip", rate: "144Mbps link", detail: "Wi-Fi 4 · 2.4 GHz", tip: "Up to about 8 MB/s. Switch to 5 GHz.", tipCls: "bad"}],
      [{connected: true, band: "", radio: "802.11g", ssid: "cafe", verdict: "slow", tip: "Old radio."},
       {chip: "Slow", cls: "chip bad", rate: "1000000000Mbps link", detail: "802.11g · cafe", tip: "Old radio.", tipCls: "bad"}],
      [{connected: true, band: "6 GHz", radio: "802.11be", ssid: "x", rx: 2882, tx: 2401.9, maxMBs: 0, verdict: "good", tip: "t"},
       {chip: "Fast", cls: "chip good", rate: "2402Mbps link", detail: "Wi-Fi 7 · 6 GHz · x", tip: "", tipCls: ""}],
      [{connected: true, radio: "802.11ac", rx: 400, tx: 400, verdict: "mystery", tip: "t"},
       {chip: "", cls: "chip", rate: "400Mbps link", detail: "Wi-Fi 5", tip: "t", tipCls: "bad"}],
      [{connected: false, verdict: "none", tip: "Join the hotspot.", maxMBs: 0},
       {chip: "Not connected", cls: "chip bad", rate: "Offline", detail: "", tip: "Join the hotspot.", tipCls: "bad"}],
      // a link that can't be read is no error: transfers work all the same
      [{connected: false, verdict: "unknown", tip: "Couldn't read Wi-Fi status."},
       {chip: "Unknown", cls: "chip", rate: "–", detail: "Wi-Fi details unavailable",
        tip: "Sending and receiving work as usual; only the speed advice is missing.", tipCls: "muted"}],
      // a failed request changes nothing
      [{__status: 500, body: "boom"},
       {chip: "Unknown", cls: "chip", rate: "–", detail: "Wi-Fi details unavailable",
        tip: "Sending and receiving work as usual; only the speed advice is missing.", tipCls: "muted"}],
    ];
    for (const [r, want] of cases) {
      reply["/api/link"] = r;
      await poll("pollLink");
      const got = await page.evaluate(() => ({
        chip: linkChip.textContent, cls: linkChip.className, rate: linkRate.textContent, detail: linkDetail.textContent,
        tip: linkTip.textContent, tipCls: linkTip.className,
      }));
      assert.deepEqual(got, want, JSON.stringify(r));
    }
  });

  test("optimiser: running, done, undo, refusal", async () => {
    const cases = [
      ["#optBtn", {state: "done", undo: false, log: ["Wi-Fi card: Intel AX211", "Firewall: Kivo allowed on every network"]},
       "/api/optimise", {log: "Wi-Fi card: Intel AX211 · Firewall: Kivo allowed on every network", cls: "", undo: true}],
      ["#undoBtn", {state: "done", undo: true, log: ["Wi-Fi card: Intel AX211", "Nothing to undo"]},
       "/api/optimise?undo=1", {log: "Wi-Fi card: Intel AX211 · Nothing to undo", cls: "", undo: false}],
      ["#optBtn", {state: "cancelled", error: "You said No to the administrator prompt, so nothing was changed."},
       "/api/optimise", {log: "You said No to the administrator prompt, so nothing was changed.", cls: "bad", undo: false}],
    ];
    for (const [button, final, post, want] of cases) {
      posted.length = 0;
      reply["/api/optimise"] = {state: "running"};
      reply["/api/optimise/status"] = queue({state: "running"}, final);
      await page.click(button);
      await page.waitForFunction(() => optLog.textContent === "Approve the administrator prompt…");
      assert.ok(await page.locator("#optBtn").isDisabled(), "disabled while it runs");
      await page.clock.runFor(1000);
      await page.waitForFunction(() => !optBtn.disabled);
      assert.deepEqual(posted, [post]);
      const got = await page.evaluate(() => ({log: optLog.textContent, cls: optLog.className, undo: !undoBtn.hidden}));
      assert.deepEqual(got, want, button + " " + JSON.stringify(final));
    }
    // a failed status request ends the polling and gives the button back
    reply["/api/optimise/status"] = {__status: 404};
    await page.click("#optBtn");
    await page.waitForFunction(() => !optBtn.disabled);
  });

  test("firewall advice: shown only when phones are kept out; its button lets Kivo in", async () => {
    const blocked = {state: "blocked", reason: "block-rule", text: "Windows Firewall blocks phones on this network",
                     detail: "A rule blocks Kivo.", fix: true};
    const state = () => page.evaluate(() => ({
      shown: !fwAdvice.hidden, text: fwText.textContent, detail: fwDetail.textContent, fix: !fwFix.hidden}));
    const cases = [
      [blocked, {shown: true, text: blocked.text, detail: "A rule blocks Kivo.", fix: true}],
      [{state: "open", text: "", detail: "", fix: false}, {shown: false, text: "", detail: "", fix: false}],
      // a block no script lifts: said, without the button
      [{...blocked, reason: "all-blocked", fix: false}, {shown: true, text: blocked.text, detail: "A rule blocks Kivo.", fix: false}],
      [{state: "off", text: "", fix: false}, {shown: false, text: "", detail: "", fix: false}],
      [{text: "<b>x</b>", detail: 5}, {shown: true, text: "<b>x</b>", detail: "", fix: false}],
    ];
    for (const [r, want] of cases) {
      reply["/api/firewall"] = r;
      await poll("pollFirewall");
      assert.deepEqual(await state(), want, JSON.stringify(r));
    }
    // a failed read keeps what was shown
    reply["/api/firewall"] = {__status: 500, body: "boom"};
    await poll("pollFirewall");
    assert.equal((await state()).text, "<b>x</b>");

    reply["/api/firewall"] = blocked;
    await poll("pollFirewall");
    reply["/api/optimise"] = {state: "running"};
    reply["/api/optimise/status"] = queue({state: "running"},
      {state: "done", undo: false, log: ["Firewall: removed 2 rule(s) that blocked Kivo", "Firewall: Kivo allowed on every network"]});
    await page.click("#fwFix");
    await page.waitForFunction(() => fwLog.textContent === "Approve the administrator prompt…");
    assert.ok(await page.locator("#fwFix").isDisabled(), "disabled while it runs");
    const run = sent.filter(r => r.path === "/api/optimise").at(-1);
    assert.equal(run.query.get("firewall"), "1", "the firewall step alone");
    reply["/api/firewall"] = {state: "open", text: "", detail: "", fix: false};
    await page.clock.runFor(1000);
    await page.waitForFunction(() => fwAdvice.hidden && !fwFix.disabled);
    assert.equal(await text("#fwLog"), "Firewall: removed 2 rule(s) that blocked Kivo · Firewall: Kivo allowed on every network");
  });

  test("the elevated prompt is named as the laptop's system names it", async () => {
    assert.equal(await text("#promptName"), "administrator", "this laptop runs Linux");
    const win = await browser.context.newPage();
    await win.addInitScript(() => Object.defineProperty(Navigator.prototype, "platform", {get: () => "Win32"}));
    await stub(win, "/api/optimise", {state: "running"});
    await stub(win, "/api/optimise/status", {state: "running"});
    await win.goto(kivo.laptopURL);
    await win.click("#optBtn");
    await win.waitForFunction(() => optLog.textContent === "Approve the Windows prompt…");
    assert.equal(await win.textContent("#promptName"), "Windows");
    await win.close();
  });

  test("update banner", async () => {
    const cases = [
      [{current: "2.3.0", state: "idle", error: ""}, null],
      [{current: "2.3.0", state: "idle", error: "", available: true, version: "2.4.0", notes: "Faster <b>uploads</b>"},
       {html: "<b>Kivo 2.4.0</b> is ready · Faster &lt;b&gt;uploads&lt;/b&gt;", button: true}],
      [{current: "2.3.0", state: "error", error: "download failed (404)", available: true, version: "2.4.0", notes: ""},
       {html: '<b>Kivo 2.4.0</b> is ready <span class="bad">(download failed (404))</span>', button: true}],
      [{current: "2.3.0", state: "downloading", error: "", available: true, version: "2.4.0", notes: "n"},
       {html: "Downloading <b>Kivo 2.4.0</b>… Kivo will restart by itself.", button: false}],
      [{current: "2.3.0", state: "error", error: "download failed (404)"}, null],
      // installed by the package manager: the package is offered, never "Update now"
      [{current: "2.3.0", state: "idle", error: "", managed: true, available: true, version: "2.4.0", notes: "n",
        package: "https://h/kivo_2.4.0_amd64.deb"},
       {html: "<b>Kivo 2.4.0</b> is available · n", button: "Get the package"}],
      [{current: "2.3.0", state: "idle", error: "", managed: true, available: true, version: "2.4.0", notes: ""},
       {html: "<b>Kivo 2.4.0</b> is available · update it with your package manager", button: false}],
      [{current: "2.3.0", state: "idle", error: "", managed: true}, null],
      [{current: "2.3.0", state: "idle", error: "", available: true, version: "2.4.0", notes: ""},
       {html: "<b>Kivo 2.4.0</b> is ready", button: true}],
    ];
    for (const [r, want] of cases) {
      reply["/api/update"] = r;
      await poll("pollUpdate");
      const got = await page.evaluate(() => updBanner.hidden ? null :
        {html: updText.innerHTML, button: updBtn.hidden ? false : updBtn.textContent === "Update now" || updBtn.textContent});
      assert.deepEqual(got, want, JSON.stringify(r));
    }
    reply["/api/update"] = cases[1][0];
    await poll("pollUpdate");
    posted.length = 0;
    const before = sent.filter(r => r.path === "/api/update").length;
    reply["/api/update/apply"] = () => { reply["/api/update"] = cases[3][0]; return {state: "downloading"}; };
    await page.click("#updBtn");
    await page.waitForFunction(() => updText.textContent.startsWith("Downloading"));
    assert.deepEqual(posted, ["/api/update/apply"]);
    assert.ok(sent.filter(r => r.path === "/api/update").length > before, "polls right after Update now");
  });

  test("clipboard card and its switch", async () => {
    const cases = [
      [{off: true}, {line: "Off. Turn on to copy on one device and paste on the other.", box: null}],
      [{at: 0, from: "", seq: 0, text: ""}, {line: "Copy text on one device, paste it on the other.", box: null}],
      [{at: Math.floor(now()) - 125, from: "phone", seq: 4, text: "<i>hi</i>\nthere"},
       {line: "Last copied on your phone · 2 min ago", box: "<i>hi</i>\nthere"}],
      [{at: Math.floor(now()), from: "laptop", seq: 5, text: "from here"}, {line: "Last copied on your laptop · just now", box: "from here"}],
      [{__status: 500}, {line: "Last copied on your laptop · just now", box: "from here"}],
    ];
    for (const [r, want] of cases) {
      reply["/api/clip"] = r;
      await poll("pollClip");
      const got = await page.evaluate(() => ({line: clipLine.textContent, box: clipText.hidden ? null : clipText.textContent}));
      assert.deepEqual(got, want, JSON.stringify(r));
    }
    assert.equal(await page.getAttribute("#clipToggle", "aria-checked"), "true");
    posted.length = 0;
    reply["/api/clip"] = {off: true};
    const from = sent.length;
    await page.click("#clipToggle");
    await page.waitForFunction(() => clipLine.textContent.startsWith("Off."));
    assert.equal(await page.getAttribute("#clipToggle", "aria-checked"), "false");
    assert.deepEqual(posted, ['/api/settings {"onboarded":false,"clipboard":false}']);
    const order = sent.slice(from).map(r => r.method + " " + r.path).filter(r => r.includes("settings") || r.includes("clip"));
    assert.deepEqual(order, ["POST /api/settings", "GET /api/clip"], "the switch polls the clipboard once saved");
    assert.equal(await page.getAttribute("#clipToggle", "title"), "Turn clipboard sharing on or off");
  });

  test("totals and saved time", async () => {
    const cases = [
      [[0, 0, 0, 0], ["0 B", "Your totals show up here.", "0 B · 0", "0 B · 0"]],
      [[43176659, 2, 0, 0], ["41.2 MB", "About 1 minute saved vs a 2 MB/s download", "41.2 MB · 2", "0 B · 0"]],
      [[1e9, 4, 295299765, 5], ["1.21 GB", "About 10 minutes saved vs a 2 MB/s download", "953.7 MB · 4", "281.6 MB · 5"]],
      [[0, 0, 10737418240, 9], ["10.0 GB", "About 1.4 hours saved vs a 2 MB/s download", "0 B · 0", "10.0 GB · 9"]],
    ];
    for (const [[tb, tf, fb, ff], want] of cases) {
      reply["/api/stats"] = {toPhoneBytes: tb, toPhoneFiles: tf, fromPhoneBytes: fb, fromPhoneFiles: ff, since: 1};
      await poll("pollStats");
      assert.deepEqual(await page.evaluate(() => [totBig, totSaved, totTo, totFrom].map(e => e.textContent)), want, String([tb, fb]));
    }
  });

  test("onboarding steps, and I'm done", async () => {
    const cases = [
      [{connected: false}, {paired: false}, {link: "Not on Wi-Fi yet", done: [false, false, false], pair: ""}],
      [{connected: true, band: "2.4 GHz"}, {paired: false}, {link: "Now on 2.4 GHz — switch to 5 GHz", done: [false, false, false], pair: ""}],
      [{connected: true, band: ""}, {paired: false}, {link: "Now on Wi-Fi — switch to 5 GHz", done: [false, false, false], pair: ""}],
      [{connected: false, verdict: "unknown"}, {paired: false}, {link: "Wi-Fi details unavailable", done: [false, false, false], pair: ""}],
      [{connected: true, band: "5 GHz"}, {paired: true}, {link: "✓ Connected on 5 GHz", done: [true, true, true], pair: "✓ Paired"}],
      // the link fails: its step keeps what it showed, the pairing still updates
      [{__status: 404}, {paired: false}, {link: "✓ Connected on 5 GHz", done: [false, true, false], pair: ""}],
    ];
    for (const [link, status, want] of cases) {
      reply["/api/link"] = link;
      reply["/api/status"] = {phone: false, phoneName: "", ...status};
      await poll("pollOnboarding");
      const got = await page.evaluate(() => ({
        link: obLink.textContent, done: [obStep1, obStep2, obStep3].map(s => s.classList.contains("done")), pair: obPair.textContent,
      }));
      assert.deepEqual(got, want, JSON.stringify([link, status]));
    }
    assert.equal(await page.$eval("#obStep2 .status span", e => getComputedStyle(e).color), "rgb(79, 227, 181)", "mint when done");

    reply["/api/settings"] = {onboarded: true, clipboard: false};
    posted.length = 0;
    await page.click("#obDone");
    assert.equal(await visible("#onboard"), false);
    await page.waitForFunction(() => true);
    assert.deepEqual(posted, ['/api/settings {"onboarded":true,"clipboard":false}']);
    const links = sent.filter(r => r.path === "/api/link").length;
    await poll("pollOnboarding");
    assert.equal(sent.filter(r => r.path === "/api/link").length, links, "a hidden card polls nothing");
  });

  test("phone status, pairing card and pickers name the phone", async () => {
    const pickToast = async (button, names) => {
      reply[button === "#choose" ? "/api/pick" : "/api/pickfolder"] = names;
      const n = (await toasts()).length;
      await page.click(button);
      await page.waitForFunction(() => !document.querySelector("[data-busy]"));
      return (await toasts()).slice(n);
    };
    const state = () => page.evaluate(() => ({
      pill: statusText.textContent, on: document.getElementById("status").classList.contains("on"), label: pairLabel.textContent,
      code: !codeBlock.hidden, paired: pairedBlock.hidden ? null : pairedName.textContent + " / " + pairedState.textContent,
    }));
    const steps = [
      [{phone: false, phoneName: "", paired: false},
       {pill: "Waiting for your phone", on: false, label: "Pair your phone", code: true, paired: null}, "your phone"],
      [{phone: true, phoneName: "Office tablet", paired: true},
       {pill: "Office tablet connected", on: true, label: "Your phone", code: false, paired: "Office tablet / Connected now"}, "Office tablet"],
      [{phone: false, phoneName: "Office tablet", paired: true},
       {pill: "Waiting for your phone", on: false, label: "Your phone", code: false, paired: "Office tablet / Open Kivo on your phone to connect"}, "Office tablet"],
    ];
    for (const [r, want, phone] of steps) {
      reply["/api/status"] = r;
      await poll("pollStatus");
      assert.deepEqual(await state(), want, JSON.stringify(r));
      assert.deepEqual(await pickToast("#choose", ["a.txt", "b.txt"]), [`<b>2 files</b> on the way to ${phone}`]);
    }
    await page.click("#pairAgain");
    await poll("pollStatus");
    assert.equal((await state()).code, true, "Pair another phone keeps the code visible");

    assert.deepEqual(await pickToast("#choose", ["only.txt"]), ["<b>1 file</b> on the way to Office tablet"]);
    assert.deepEqual(await pickToast("#choose", null), []);
    assert.deepEqual(await pickToast("#chooseFolder", ["My <Album>"]), ["Folder <b>My &lt;Album&gt;</b> on the way to Office tablet"]);
    assert.equal(await text("#chooseFolder"), "Send a folder");

    let release;
    reply["/api/pick"] = () => new Promise(r => { release = () => r(["x"]); });
    await page.click("#tabIn");
    await page.click("#choose");
    await page.waitForFunction(() => chooseText.textContent === "Choosing…");
    release();
    await page.waitForFunction(() => chooseText.textContent === "Choose files");
    assert.ok(await visible("#tabOut.on"), "after picking, the list shows what was sent");

    posted.length = 0;
    reply["/api/open"] = "ok";
    await page.click("#openFolder");
    await page.waitForFunction(() => true);
    assert.deepEqual(posted, ["/api/open"]);
  });

  test("calls only the endpoints of the laptop view; screenshot", async () => {
    const allowed = new Set(["/", "/font.woff2", "/api/list", "/api/status", "/api/settings", "/api/stats", "/api/clip",
                             "/api/link", "/api/update", "/api/update/apply", "/api/optimise", "/api/optimise/status",
                             "/api/pick", "/api/pickfolder", "/api/open", "/api/qr", "/app.apk", "/api/firewall", "/api/phones", "/api/update/check"]);
    assert.deepEqual([...new Set(sent.filter(r => !allowed.has(r.path)).map(r => r.path))], []);
    assert.deepEqual(sent.errors, [], "script errors");
    for (const r of sent) if (r.path !== "/" && r.path !== "/font.woff2") assert.equal(r.query.get("k"), kivo.key, r.path);

    const t = now();
    await stub(page, "/api/list", [
      {name: "Holiday video.mp4", size: 734003200, mtime: t, shared: true, push: 4, state: "sending", pct: 62, done: 455081984},
      {name: "Slides final.pptx", size: 8912345, mtime: t - 60, shared: true, push: 3, state: "sent", pct: 100, done: 8912345},
      {name: "Photos 2026", size: 245000000, mtime: t - 3600, shared: true, push: 2, folder: true, count: 112},
      {name: "IMG_2041.HEIC", size: 2400000, mtime: t - 300, from: "phone"},
    ]);
    reply["/api/status"] = {phone: true, phoneName: "Pixel 9", paired: true};
    reply["/api/link"] = {connected: true, band: "5 GHz", radio: "802.11ax", ssid: "Pixel 9 hotspot", rx: 1201, tx: 1201, maxMBs: 68, verdict: "good", tip: ""};
    reply["/api/clip"] = {at: Math.floor(t) - 90, from: "phone", seq: 2, text: "Meet at 6 by the north entrance"};
    reply["/api/stats"] = {toPhoneBytes: 5.2e9, toPhoneFiles: 41, fromPhoneBytes: 1.9e9, fromPhoneFiles: 230, since: 1};
    reply["/api/update"] = {current: "2.3.0", state: "idle", error: "", available: true, version: "2.4.0", notes: "Faster folder sending"};
    await page.evaluate(() => {
      speedOf("Holiday video.mp4", 455081984 - 48e6, Date.now() - 2000);
      return Promise.all([pollStatus(), pollLink(), pollClip(), pollStats(), pollUpdate(), refresh(true)]);
    });
    await page.click("#tabOut");
    assert.equal(await text("#actSpeed"), "22.9 MB/s");
    assert.equal(await text("#actMeta"), "434.0 MB of 700.0 MB · 12s left");
    await page.mouse.move(0, 0);
    await page.evaluate(() => document.getElementById("toast").classList.remove("show"));
    await shot(page, "web-laptop.png");
  });

  test("update card: never checked, couldn't check, up to date, newer; Check now and Later", async () => {
    const t = Math.floor(await page.evaluate(() => Date.now() / 1000));  // the page's own clock
    const cases = [
      [{current: "2.3.0", state: "idle", error: ""}, "Kivo 2.3.0 · not checked yet", false],
      [{current: "2.3.0", state: "idle", error: "", checkError: "the update server can't be reached (are you online?)"},
       "Couldn't check: the update server can't be reached (are you online?).", true],
      [{current: "2.3.0", state: "idle", error: "", checked: t - 7200, checkError: "the update server answered 503"},
       "Couldn't check: the update server answered 503. Last checked 2 h ago.", true],
      [{current: "2.3.0", state: "idle", error: "", checked: t}, "Kivo 2.3.0 is up to date · checked just now", false],
      [{current: "2.3.0", state: "idle", error: "", checked: t - 300, available: true, version: "2.4.0", notes: ""},
       "Kivo 2.4.0 is ready · checked 5 min ago", false],
    ];
    for (const [r, line, bad] of cases) {
      reply["/api/update"] = r;
      await poll("pollUpdate");
      assert.deepEqual(await page.evaluate(() => [updState.textContent, updState.classList.contains("bad")]), [line, bad]);
    }
    // Check now asks the program at once and shows its answer
    posted.length = 0;
    await stub(page, "/api/update/check", () => {
      posted.push("/api/update/check");
      return {current: "2.3.0", state: "idle", error: "", checked: Math.floor(now())};
    });
    await page.click("#updCheck");
    await page.waitForFunction(() => updState.textContent === "Kivo 2.3.0 is up to date · checked just now");
    assert.deepEqual(posted, ["/api/update/check"]);
    // Later hides the banner for that version only
    reply["/api/update"] = cases[4][0];
    await poll("pollUpdate");
    assert.equal(await visible("#updBanner"), true);
    await page.click("#updLater");
    assert.equal(await visible("#updBanner"), false);
    await poll("pollUpdate");
    assert.equal(await visible("#updBanner"), false, "still hidden for 2.4.0");
    reply["/api/update"] = {...cases[4][0], version: "2.5.0"};
    await poll("pollUpdate");
    assert.equal(await visible("#updBanner"), true, "a newer version shows it again");
    await page.evaluate(() => localStorage.removeItem("kivo.later"));
  });

  test("settings panel: theme at once, the name and the folder saved or refused in words", async () => {
    reply["/api/settings"] = async () => ({onboarded: true, clipboard: true, theme: "dark", receiveFolder: "/home/u/Kivo",
                                           folderByEnv: false, computerName: "desk-7"});
    await page.evaluate(() => api("/api/settings").then(r => r.json()).then(s => { settings = s; drawSettings(true); }));
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.deepEqual(await page.evaluate(() => [setFolder.value, setName.placeholder, setTheme.value]), ["/home/u/Kivo", "desk-7", "dark"]);

    posted.length = 0;
    reply["/api/settings"] = async () => ({onboarded: true, clipboard: true, theme: "light", receiveFolder: "/home/u/Kivo"});
    await page.selectOption("#setTheme", "light");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    assert.deepEqual(posted, ['/api/settings {"theme":"light"}']);

    reply["/api/settings"] = async () => ({__status: 400, body: "There is no folder /nope.\n"});
    await page.fill("#setFolder", "/nope");
    await page.click("#setFolderSave");
    await page.waitForFunction(() => setFolderNote.textContent === "There is no folder /nope.");
    assert.equal(await page.evaluate(() => setFolderNote.classList.contains("bad")), true);

    reply["/api/settings"] = async () => ({onboarded: true, clipboard: true, theme: "light", receiveFolder: "/srv/in", folderByEnv: false,
                                           name: "Office", computerName: "desk-7"});
    await page.fill("#setName", "Office");
    await page.click("#setNameSave");
    await page.waitForFunction(() => setNameNote.textContent === "Phones now see this laptop as Office.");
    assert.equal(await page.inputValue("#setFolder"), "/srv/in");

    // KIVO_DIR chooses the folder: the field says so and cannot be changed
    reply["/api/settings"] = async () => ({onboarded: true, clipboard: true, receiveFolder: "/tmp/k", folderByEnv: true});
    await page.evaluate(() => api("/api/settings").then(r => r.json()).then(s => { settings = s; drawSettings(true); }));
    assert.deepEqual(await page.evaluate(() => [setFolder.readOnly, setFolderPick.hidden, setFolderNote.textContent]),
                     [true, true, "KIVO_DIR chooses this folder; unset it to choose here."]);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), undefined, "back to the system's theme");
    reply["/api/settings"] = {onboarded: false, clipboard: true};
    await page.evaluate(() => api("/api/settings").then(r => r.json()).then(s => { settings = s; drawSettings(true); }));
  });
});
