// The page in the laptop's own window: opened from 127.0.0.1, so the server treats it as the laptop.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {LAPTOP_VIEWPORT, VERSION, editConfig, json, launch, phoneAddrSkip, recordRequests, recordToasts, request, shot, startKivo, stub, waitUntil} from "./helpers.mjs";

const skip = await phoneAddrSkip();
const MiB = 1024 * 1024;

async function phoneInit(key, name, size, dir = "") {
  const r = await json("POST", `/api/init?k=${key}&name=${encodeURIComponent(name)}&size=${size}&dir=${encodeURIComponent(dir)}`, {phone: true});
  assert.ok(r.id, "init gave no id");
  return r.id;
}
async function phoneChunk(key, id, off, data) {
  const r = await request("PUT", `/api/chunk?k=${key}&id=${id}&off=${off}`, {phone: true, body: data});
  assert.equal(r.status, 200, r.body.toString());
}
async function phoneDone(key, id) {
  const r = await request("POST", `/api/done?k=${key}&id=${id}`, {phone: true});
  assert.equal(r.status, 200, r.body.toString());
}
async function phoneUpload(key, name, data, dir = "") {
  const id = await phoneInit(key, name, data.length, dir);
  await phoneChunk(key, id, 0, data);
  await phoneDone(key, id);
}

// Waits until the page has asked for the list `n` more times: the refreshes that must have run.
async function refreshes(page, sent, n) {
  const want = sent.filter(r => r.path === "/api/list").length + n;
  await page.waitForFunction(() => true);
  await waitUntil(() => sent.filter(r => r.path === "/api/list").length >= want, `${n} more list refreshes`);
}

describe("laptop view", {skip, timeout: 150000}, () => {
  let kivo, browser;
  before(async () => {
    kivo = await startKivo(dir => fs.writeFileSync(path.join(dir, "dropped here.txt"), "on the laptop"));
    browser = await launch();
    await phoneUpload(kivo.key, "old one.jpg", Buffer.alloc(1000, 1));
    await phoneUpload(kivo.key, "old two.jpg", Buffer.alloc(2000, 2));
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
  });

  async function open(prepare) {
    const page = await browser.context.newPage();
    await page.setViewportSize(LAPTOP_VIEWPORT);
    const sent = recordRequests(page);
    const toasts = await recordToasts(page);
    await stub(page, "/api/openfile", {ok: true});
    if (prepare) await prepare(page);
    await page.goto(kivo.laptopURL);
    return {page, sent, toasts};
  }

  test("files there at load raise no toast; a phone upload shows as receiving, then raises exactly one", async () => {
    const {page, sent, toasts} = await open();
    await page.locator("#list .row", {hasText: "old two.jpg"}).waitFor();
    assert.equal(await page.textContent("#cIn"), "2");
    assert.equal(await page.textContent("#cOut"), "1");
    assert.match(await page.locator("#list .row", {hasText: "old one.jpg"}).locator(".det").textContent(), /^1000 B · Saved · from Phone \(browser\) · just now$/, "a received row names the phone that sent it");
    await page.click("#tabOut");
    await refreshes(page, sent, 2);
    assert.deepEqual(await toasts(), []);

    const id = await phoneInit(kivo.key, "arrive.bin", 2 * MiB);
    await phoneChunk(kivo.key, id, 0, Buffer.alloc(MiB, 7));
    await page.locator("#active").waitFor();
    // a status request already on its way when the chunk landed shows the upload at 0% first
    await page.waitForFunction(() => document.getElementById("actPct").textContent === "50%", null, {timeout: 10000})
      .catch(() => {});
    // the phone that sends is connected, so the page names it as the server does
    const {phoneName} = await json("GET", `/api/status?k=${kivo.key}`);
    assert.ok(phoneName);
    assert.equal(await page.textContent("#actLabel"), `Receiving from ${phoneName}`);
    assert.equal(await page.textContent("#actName"), "arrive.bin");
    assert.equal(await page.textContent("#actPct"), "50%");
    assert.equal(await page.locator("#actStop").isVisible(), false, "an arriving file cannot be stopped");
    assert.match(await page.textContent("#actMeta"), /^1.00 MB of 2.00 MB/);
    await page.click("#tabIn");
    const row = page.locator("#list .row.live");
    assert.equal(await row.locator(".name").textContent(), "arrive.bin");
    assert.equal(await row.locator(".det b").textContent(), "Receiving 50%");
    assert.equal(await row.locator(".acts button").count(), 0, "no open while it arrives");
    await page.click("#tabOut");
    assert.deepEqual(await toasts(), []);

    await phoneChunk(kivo.key, id, MiB, Buffer.alloc(MiB, 8));
    await phoneDone(kivo.key, id);
    await page.waitForFunction(() => window.__toasts.length > 0);
    await refreshes(page, sent, 2);
    assert.deepEqual(await toasts(), ["Received <b>arrive.bin</b> · 2.00 MB"]);
    assert.ok(await page.locator("#tabIn.on").isVisible(), "the arrival switches to From phone");
    assert.equal(await page.locator("#active").isVisible(), false);

    await page.click("#toastBtn");
    await page.waitForFunction(() => true);
    const opened = sent.filter(r => r.path === "/api/openfile");
    assert.equal(opened.length, 1);
    assert.equal(opened[0].method, "POST");
    assert.equal(opened[0].query.get("name"), "arrive.bin");
    assert.equal(opened[0].query.get("reveal"), null);

    // a folder that arrives raises no toast
    await phoneUpload(kivo.key, "inside.jpg", Buffer.alloc(300, 3), "Trip");
    await page.locator("#list .row", {hasText: "Trip"}).waitFor();
    await refreshes(page, sent, 2);
    assert.equal((await toasts()).length, 1);
    await page.close();
  });

  test("row actions: open, show in folder, double-click, stop and remove", async () => {
    const now = Date.now() / 1000;
    const list = [
      {name: "live & well.mov", size: 1000, mtime: now, shared: true, state: "sending", pct: 40, done: 400},
      {name: "a <b>.txt", size: 5, mtime: now - 1, push: 3},
      {name: "sent.zip", size: 2048, mtime: now - 2, state: "sent", pct: 100, done: 2048},
      {name: "plain.txt", size: 5, mtime: now - 3},
      {name: "Empty", size: 0, mtime: now - 4, folder: true},
      {name: "up.raw", size: 10, mtime: now + 1e6, from: "phone", state: "receiving"},
      {name: "got.png", size: 1536, mtime: now - 7200, from: "phone"},
    ];
    const {page, sent, toasts} = await open(async p => {
      await stub(p, "/api/list", list);
      await stub(p, "/api/status", {paired: false, phone: false, phoneName: ""});
      await stub(p, "/api/stop", "ok");
      await stub(p, "/api/clear", {cleared: 0});
    });
    await page.locator("#list .row", {hasText: "got.png"}).waitFor();
    const rows = () => page.$$eval("#list .row", rs => rs.map(r => ({
      name: r.querySelector(".name").textContent, badge: r.querySelector(".badge").textContent,
      det: r.querySelector(".det").textContent, acts: [...r.querySelectorAll("[data-act]")].map(b => b.title).join(","),
      bar: r.querySelector(".prog")?.style.width ?? null,
    })));
    assert.deepEqual(await rows(), [
      {name: "up.raw", badge: "RAW", det: "10 B · Receiving 0%", acts: "", bar: "0%"},
      {name: "got.png", badge: "PNG", det: "1.50 KB · Saved · 2 h ago", acts: "Open,Show in folder", bar: null},
    ]);
    await page.click("#list .row:nth-child(2) [title='Show in folder']");
    await page.dblclick("#list .row:nth-child(2) .name");
    await page.dblclick("#list .row:nth-child(1) .name");

    await page.click("#tabOut");
    assert.deepEqual(await rows(), [
      {name: "live & well.mov", badge: "MOV", det: "1000 B · Sending 40%", acts: "Stop sending", bar: "40%"},
      {name: "a <b>.txt", badge: "TXT", det: "5 B · In Kivo folder", acts: "Remove from phone list", bar: null},
      {name: "sent.zip", badge: "ZIP", det: "2.00 KB · Sent to your phone", acts: "", bar: null},
      {name: "plain.txt", badge: "TXT", det: "5 B · In Kivo folder", acts: "", bar: null},
      {name: "Empty", badge: "", det: "0 files · 0 B · In Kivo folder", acts: "", bar: null},
    ]);
    assert.equal(await page.textContent("#actLabel"), "Sending to your phone · +1 more");
    assert.ok(await page.locator("#actStop").isVisible(), "a send can be stopped from the hero");

    await page.click("#list .row:nth-child(1) [data-act=stop]");
    await page.waitForFunction(() => window.__toasts.length === 1);
    await page.click("#list .row:nth-child(2) [data-act=stop]");
    await page.waitForFunction(() => window.__toasts.length === 2);
    assert.deepEqual(await toasts(), ["Stopped <b>live &amp; well.mov</b>", "Stopped <b>a &lt;b&gt;.txt</b>"]);

    const acts = sent.filter(r => ["/api/stop", "/api/openfile"].includes(r.path))
      .map(r => `${r.method} ${r.path}?${r.query.toString().replace(/&?k=[^&]*/, "")}`);
    assert.deepEqual(acts, [
      "POST /api/openfile?reveal=1&name=got.png",
      "POST /api/openfile?name=got.png",
      "POST /api/stop?name=live+%26+well.mov",
      "POST /api/stop?name=a+%3Cb%3E.txt",
    ]);
    await page.close();
  });

  test("clear posts the clearable names of the tab", async () => {
    const now = Date.now() / 1000;
    const list = [
      {name: "going.mp4", size: 10, mtime: now, shared: true, state: "sending", pct: 10, done: 1},
      {name: "b.txt", size: 5, mtime: now - 1, shared: true},
      {name: "c.txt", size: 5, mtime: now - 2, state: "sent", pct: 100, done: 5},
      {name: "in.jpg", size: 5, mtime: now - 3, from: "phone"},
    ];
    let cleared = [];
    const {page, toasts} = await open(async p => {
      await stub(p, "/api/list", list);
      await stub(p, "/api/clear", req => { cleared.push(JSON.parse(req.postData())); return {cleared: 1}; });
    });
    await page.locator("#list .row").first().waitFor();
    for (const [tabSel, names, title, message] of [
      ["#tabIn", ["in.jpg"], "Clear this list. Files stay saved on your laptop.", "Cleared 1 item. Files are still in your Kivo folder."],
      ["#tabOut", ["b.txt", "c.txt"], "Clear this list. Your phone keeps what it already received.", "Cleared 2 items. Nothing was deleted."],
    ]) {
      cleared = [];
      await page.click(tabSel);
      assert.equal(await page.getAttribute("#clearBtn", "title"), title);
      const before = (await toasts()).length;
      await page.click("#clearBtn");
      await page.waitForFunction(n => window.__toasts.length > n, before);
      assert.deepEqual(cleared, [names]);
      assert.equal((await toasts()).at(-1), message);
    }
    await page.unroute(u => new URL(u).pathname === "/api/list");
    await stub(page, "/api/list", [list[0]]);
    await page.waitForFunction(() => document.querySelectorAll("#list .row").length === 1);
    assert.equal(await page.locator("#clearBtn").isVisible(), false, "nothing clearable while only a send runs");
    await page.close();
  });

  test("pairing code, footer, and the QR dialog with and without addresses", async () => {
    const nets = key => [
      {ip: "192.0.2.10", label: "Hotspot", kind: "hotspot", url: `http://192.0.2.10:8765/?k=${key}`},
      {ip: "198.51.100.7", label: "Wi-Fi <home>", kind: "wifi", url: `http://198.51.100.7:8765/?k=${key}`},
    ];
    // no phone around: the card shows the code (a connected phone would count as paired), with the
    // app in the build and the guide done
    const quiet = async p => {
      await stub(p, "/api/status", {paired: false, phone: false, phoneName: ""});
      await p.route(u => new URL(u).pathname === "/app.apk", r => r.fulfill({status: 200, body: ""}));
    };
    const {page} = await open(async p => {
      await quiet(p);
      await stub(p, "/api/settings", {onboarded: true, clipboard: true});
      await editConfig(p, c => ({...c, nets: nets(c.k)}));
    });
    await page.waitForFunction(() => appInBuild === true && !codeBoxes.hidden);
    const code = await page.evaluate(() => C.code);
    assert.match(code, /^\d{6}$/);
    assert.deepEqual(await page.$$eval("#codeBoxes span", s => s.map(e => e.textContent)), [...code]);
    const gaps = await page.$$eval("#codeBoxes span", s => s.map(e => e.getBoundingClientRect().left)
      .map((x, i, a) => (i ? Math.round(x - a[i - 1] - 44) : 0)));
    assert.deepEqual(gaps, [0, 8, 8, 18, 8, 8]);
    assert.equal(await page.textContent("#footText"), `${await page.evaluate(() => C.name)} · Kivo ${VERSION}`);
    assert.equal(await page.textContent("#obCode"), code.slice(0, 3) + " " + code.slice(3));

    await page.click("#noApp");
    assert.deepEqual(await page.$$eval("#qrChips button", b => b.map(e => e.textContent + (e.classList.contains("on") ? "*" : ""))),
                     ["Hotspot*", "Wi-Fi <home>"]);
    assert.equal(await page.getAttribute("#qrImg", "src"), `/api/qr?k=${kivo.key}&ip=192.0.2.10`);
    assert.equal(await page.textContent("#qrUrl"), `http://192.0.2.10:8765/?k=${kivo.key}`);
    await page.click("#qrChips button:nth-child(2)");
    assert.equal(await page.getAttribute("#qrImg", "src"), `/api/qr?k=${kivo.key}&ip=198.51.100.7`);
    assert.equal(await page.textContent("#qrUrl"), `http://198.51.100.7:8765/?k=${kivo.key}`);
    const loaded = await page.$eval("#qrImg", img => img.decode().then(() => img.naturalWidth > 0, () => false));
    assert.ok(loaded, "the server's QR image loads");
    await page.click("#qrDone");
    assert.equal(await page.locator("#qrModal").isVisible(), false);
    await page.close();

    const none = await open(async p => { await quiet(p); await editConfig(p, c => ({...c, nets: null})); });
    await none.page.click("#noApp");
    assert.equal(await none.page.textContent("#qrUrl"), "Not on any network.");
    assert.equal(await none.page.getAttribute("#qrImg", "src"), null);
    assert.equal(await none.page.locator("#qrChips button").count(), 0);
    assert.equal(await none.page.getAttribute("#obQr", "src"), null, "no onboarding QR without addresses");
    assert.equal(await none.page.locator("#obQrBox").isVisible(), false);
    await none.page.close();
  });

  test("onboarding is one QR code and its address; the app's code only with the app, and once", async () => {
    const url = key => `http://192.0.2.10:8765/?k=${key}`;
    const cases = [
      ["app in the build", 200, {
        title: "Get Kivo on your phone",
        text: "Scan with your phone's camera to install the app straight from this laptop. Android only.",
        qr: `/api/qr?k=${kivo.key}&ip=192.0.2.10&app=1`,
        step3: true, codes: 1,
        codeText: "The code for the Kivo app is in the guide above.",
        button: "No app?",
      }],
      ["no app", null, {
        title: "Scan this with your phone's camera",
        text: "It opens Kivo in the phone's browser, paired with this laptop. Nothing to type.",
        qr: `/api/qr?k=${kivo.key}&ip=192.0.2.10`,
        step3: false, codes: 0,
        codeText: "Scan the QR code with your phone's camera to open Kivo in its browser.",
        button: "Show QR code",
      }],
    ];
    for (const [what, appStatus, want] of cases) {
      const {page} = await open(async p => {
        await stub(p, "/api/status", {paired: false, phone: false, phoneName: ""});
        await stub(p, "/api/settings", {onboarded: false, clipboard: false});
        await editConfig(p, c => ({...c, nets: [{ip: "192.0.2.10", label: "Wi-Fi", kind: "wifi", url: url(c.k)}]}));
        if (appStatus) await p.route(u => new URL(u).pathname === "/app.apk", r => r.fulfill({status: appStatus, body: ""}));
      });
      await page.locator("#onboard").waitFor();
      await page.waitForFunction(() => appInBuild !== null);
      const code = await page.evaluate(() => C.code);
      const got = await page.evaluate(() => ({
        title: obStep1Title.textContent, text: obStep1Text.textContent, qr: obQr.getAttribute("src"),
        step3: !obStep3.hidden, codeText: codeText.textContent, button: noApp.textContent,
      }));
      // the code, wherever it is on screen: the guide's line and the pairing card's boxes
      got.codes = await page.evaluate(c => [obCode, codeBoxes].filter(e => e.offsetParent !== null &&
        e.textContent.replace(/ /g, "") === c).length, code);
      assert.deepEqual(got, want, what);
      assert.equal(await page.locator("img[src*='/api/qr']:visible").count(), 1, "one QR code on screen");
      assert.equal(await page.textContent("#obUrl"), url(kivo.key), "the address the QR code holds");
      assert.equal(await page.locator("#obTip").getAttribute("open"), null, "the 5 GHz advice is a tip, closed");
      if (!appStatus) {
        // the page's own QR code is what a phone scans without the app: it must hold the phone's URL
        const png = await request("GET", got.qr);
        assert.equal(png.status, 200);
        await shot(page, "web-onboarding-no-app.png");
      } else {
        // once the guide is done, the pairing card shows the code
        await stub(page, "/api/settings", {onboarded: true, clipboard: false});
        await page.click("#obDone");
        assert.equal(await page.evaluate(c => codeBoxes.offsetParent !== null && codeBoxes.textContent === c, code), true);
      }
      await page.close();
    }
    // a browser phone that is connected counts as paired: the card shows it, and steps 1 and 3 are done
    const {page} = await open(p => stub(p, "/api/status", {paired: false, phone: true, phoneName: "Phone (browser)"}));
    await page.waitForFunction(() => pairLabel.textContent === "Your phone");
    await page.evaluate(() => pollOnboarding());
    assert.deepEqual(await page.evaluate(() => ({code: !codeBlock.hidden, name: pairedName.textContent, state: pairedState.textContent,
                                                 done: obStep1.classList.contains("done"), pair: obPair.textContent})),
                     {code: false, name: "Phone (browser)", state: "Connected now", done: true, pair: "✓ Paired"});
    await page.close();
  });

  test("turning off with nothing running posts quit and leaves one card", async () => {
    const {page, sent} = await open(async p => {
      await stub(p, "/api/quit", "bye");
      await stub(p, "/api/quit/question", {question: ""});
    });
    await page.click("#quitBtn");
    await page.waitForFunction(() => document.body.textContent.includes("Kivo is off."));
    assert.equal((await page.textContent("body")).trim(), "Kivo is off.You can close this window.");
    assert.equal(sent.filter(r => r.path === "/api/quit" && r.method === "POST").length, 1);
    await page.close();
  });

  test("turning off asks while a phone sends, and the button stays under the pointer", async () => {
    const id = await phoneInit(kivo.key, "big200.bin", 4 * MiB);
    await phoneChunk(kivo.key, id, 0, Buffer.alloc(MiB, 1));
    const {page, sent} = await open(p => stub(p, "/api/quit", "bye"));
    await page.locator("#list .row.live").waitFor();
    await page.hover("#quitBtn");
    const at = await page.locator("#quitBtn").boundingBox();
    // a row leaves the list under the pointer's nose: the footer does not move
    await page.evaluate(() => { entries = entries.filter(e => e.name !== "old one.jpg"); render(); });
    assert.deepEqual(await page.locator("#quitBtn").boundingBox(), at);
    await page.click("#quitBtn");
    await page.locator("#quitAsk").waitFor();
    assert.equal(await page.textContent("#quitText"), "A phone is sending big200.bin. Turn off anyway?");
    assert.equal(await page.evaluate(() => document.activeElement.id), "quitKeep", "the safe answer has the focus");
    await page.click("#quitKeep");
    assert.equal(await page.locator("#quitBtn").isVisible(), true);
    assert.equal(sent.filter(r => r.path === "/api/quit").length, 0, "kept on");
    await page.click("#quitBtn");
    await page.click("#quitYes");
    await page.waitForFunction(() => document.body.textContent.includes("Kivo is off."));
    assert.equal(sent.filter(r => r.path === "/api/quit" && r.method === "POST").length, 1);
    await request("POST", `/api/abort?k=${kivo.key}&id=${id}`, {phone: true});
    await page.close();
  });

  test("a row's button keeps the focus through 5 s of refreshes while a file arrives", async () => {
    const {page, sent} = await open();
    const row = page.locator("#list .row", {hasText: "old two.jpg"});
    await row.waitFor();
    await row.locator("[data-act=open]").focus();
    const size = 8 * MiB;
    const id = await phoneInit(kivo.key, "arriving.bin", size);
    const started = sent.filter(r => r.path === "/api/list").length;
    let off = 0;
    // a refresh a second, each showing more of the upload: at least five of them
    while (sent.filter(r => r.path === "/api/list").length < started + 5) {
      if (off < size - MiB) {
        await phoneChunk(kivo.key, id, off, Buffer.alloc(MiB, 9));
        off += MiB;
      }
      await refreshes(page, sent, 1);
      assert.equal(await page.evaluate(() => document.activeElement.closest(".row")?.dataset.name + "/" +
                                             document.activeElement.dataset.act), "old two.jpg/open");
    }
    assert.ok(await page.locator("#list .row.live", {hasText: "arriving.bin"}).isVisible(), "the upload was shown meanwhile");
    await request("POST", `/api/abort?k=${kivo.key}&id=${id}`, {phone: true});
    await page.close();
  });

  test("thousands of rows: refreshes touch no row that did not change, and the filter finds one", async () => {
    // days old, so that no row's age changes while the test looks
    const old = Date.now() / 1000 - 3 * 86400;
    const list = Array.from({length: 3000}, (_, i) => ({name: `photo ${String(i).padStart(4, "0")}.jpg`, size: 1000 + i,
                                                         mtime: old - i, from: "phone"}));
    const {page, sent} = await open(p => p.route(u => new URL(u).pathname === "/api/list",
      r => r.fulfill({contentType: "application/json", body: JSON.stringify(list)})));
    await page.waitForFunction(() => document.querySelectorAll("#list .row").length === 3000);
    await page.evaluate(() => {
      window.__mutated = 0;
      // the list's own label is set again at every refresh; its rows are what must stay untouched
      new MutationObserver(ms => { window.__mutated += ms.filter(m => m.target.id !== "list" || m.type !== "attributes").length; })
        .observe(document.getElementById("list"),
        {subtree: true, childList: true, attributes: true, characterData: true});
      document.querySelector("#list .row:nth-child(2000)").scrollIntoView();
    });
    const scrolled = await page.evaluate(() => scrollY);
    await refreshes(page, sent, 3);
    assert.equal(await page.evaluate(() => window.__mutated), 0);
    assert.equal(await page.evaluate(() => scrollY), scrolled);
    await page.fill("#filter", "photo 1234");
    assert.deepEqual(await page.$$eval("#list .row .name", n => n.map(e => e.textContent)), ["photo 1234.jpg"]);
    await page.fill("#filter", "nothing like it");
    assert.equal(await page.textContent("#list"), "No file matches “nothing like it”.");
    await page.close();
  });

  test("the laptop page notices when Kivo has gone, and Open says when it failed", async () => {
    const {page, toasts} = await open();
    await page.locator("#list .row", {hasText: "old two.jpg"}).waitFor();
    await stub(page, "/api/openfile", {ok: false, error: "Kivo can't find old two.jpg any more."});
    await page.click("#list .row:has-text('old two.jpg') [data-act=reveal]");
    await page.waitForFunction(() => window.__toasts.length > 0);
    assert.deepEqual(await toasts(), ["Kivo can't find old two.jpg any more."]);
    // the program ends: every request is refused
    const gone = u => new URL(u).pathname.startsWith("/api/");
    await page.route(gone, r => r.abort("connectionrefused"));
    await page.waitForFunction(() => statusText.textContent === "Kivo is off", null, {timeout: 15000});
    assert.equal(await page.textContent("#lostTitle"), "Kivo is off.");
    await page.unroute(gone);
    await page.waitForFunction(() => lostBanner.hidden, null, {timeout: 15000});
    await page.close();
  });

  test("the laptop page calls only the endpoints its views use, and looks finished", async () => {
    const {page, sent} = await open();
    await page.locator("#list .row").first().waitFor();
    await page.evaluate(() => Promise.all([pollStatus(), pollClip(), pollStats(), pollLink(), pollUpdate(), pollOnboarding()]));
    await shot(page, "web-laptop-real.png");
    const allowed = new Set(["/", "/font.woff2", "/api/list", "/api/status", "/api/settings", "/api/stats", "/api/clip",
                             "/api/link", "/api/update", "/api/qr", "/api/openfile", "/app.apk", "/api/firewall", "/api/phones"]);
    assert.deepEqual(sent.filter(r => !allowed.has(r.path)).map(r => r.path), []);
    assert.deepEqual(sent.errors, [], "script errors");
    await page.close();
  });

  // Last: it changes the key every other case opens the page with.
  test("disconnect all phones asks first, then cuts every phone off and reloads with the new key", async () => {
    const {page, sent} = await open();
    await page.locator("#disconnectBtn").waitFor();
    page.once("dialog", d => d.dismiss());
    await page.click("#disconnectBtn");
    assert.equal(sent.filter(r => r.path === "/api/disconnect").length, 0, "a dismissed confirmation does nothing");
    assert.equal((await request("GET", `/api/info?k=${kivo.key}`, {phone: true})).status, 200);

    page.once("dialog", d => d.accept());
    await Promise.all([page.waitForURL(u => !u.href.includes(kivo.key)), page.click("#disconnectBtn")]);
    const fresh = new URL(page.url()).searchParams.get("k");
    assert.equal(fresh, fs.readFileSync(path.join(kivo.dir, ".kivo_key"), "utf8"));
    assert.equal((await request("GET", `/api/info?k=${kivo.key}`, {phone: true})).status, 403, "the old key opens nothing");
    assert.equal((await request("GET", `/api/info?k=${fresh}`, {phone: true})).status, 200);
    await page.locator("#disconnectBtn").waitFor();
    assert.match(fs.readFileSync(path.join(kivo.dir, ".kivo.log"), "utf8"), /device key changed/);
    await page.close();
  });
});
