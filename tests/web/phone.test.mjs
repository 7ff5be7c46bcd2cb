// The page as a phone's browser sees it: opened from the phone address, so the server treats it
// as a phone.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {ON_WINDOWS, PHONE_VIEWPORT, json, launch, phoneAddrSkip, pickerFiles, programPath, recordRequests, recordToasts, request, shot, startKivo} from "./helpers.mjs";

const skip = await phoneAddrSkip();
const MiB = 1024 * 1024;
const CH = 8 * MiB;

const files = pickerFiles("phone");
const onDisk = files.put;

describe("phone view", {skip, timeout: 150000}, () => {
  let kivo, browser, page, sent, toasts, name;

  before(async () => {
    kivo = await startKivo();
    browser = await launch();
    page = await browser.context.newPage();
    await page.setViewportSize(PHONE_VIEWPORT);
    sent = recordRequests(page);
    toasts = await recordToasts(page);
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        const list = document.getElementById("list");
        if (list && list.firstChild) { window.__firstList = performance.now(); obs.disconnect(); }
      }).observe(document, {subtree: true, childList: true});
      // every chunk the page puts on the wire, and how many are on it at once; watched from inside
      // the page, since holding 8 MiB bodies in the driver takes seconds each
      window.__chunks = [];
      window.__inFlight = 0;
      window.__most = 0;
      const open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.open = function (method, url) { this.__url = url; return open.apply(this, arguments); };
      XMLHttpRequest.prototype.send = function (body) {
        const u = new URL(this.__url, location.href);
        if (u.pathname === "/api/chunk") {
          window.__chunks.push({off: Number(u.searchParams.get("off")), len: body ? body.size : 0});
          window.__most = Math.max(window.__most, ++window.__inFlight);
          this.addEventListener("loadend", () => window.__inFlight--);
        }
        return send.apply(this, arguments);
      };
    });
    await page.goto(kivo.phoneURL);
    name = await page.evaluate(() => C.name);
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
    files.remove();
  });

  test("shows the phone's texts, the empty list, and no tabs or clear button", async t => {
    await page.locator("#list .empty").waitFor();
    assert.equal(await page.textContent("#list"), "Nothing from the laptop yet.");
    const texts = await page.evaluate(() => Object.fromEntries(
      ["heroTitle", "heroText", "chooseText", "statusText"].map(id => [id, document.getElementById(id).textContent])));
    assert.deepEqual(texts, {
      heroTitle: "Send to your laptop.",
      heroText: `Pick files on this phone. They save straight to ${name}.`,
      chooseText: "Choose files",
      statusText: `Connected to ${name}`,
    });
    assert.ok(await page.locator("#status.on").isVisible());
    await page.waitForFunction(() => appInBuild !== null);
    assert.equal(await page.locator("#heroTip").isVisible(), false, "this build has no app: no tip about it");
    assert.ok(await page.locator("#phoneClip").isVisible(), "the phone has the shared clipboard");
    for (const id of ["#tabs", "#clearBtn", "#chooseFolder", "#openFolder", "#hostGrid", "#hostGrid2", "#hostFoot", "#onboard"])
      assert.equal(await page.locator(id).isVisible(), false, id + " must be hidden on a phone");
    const first = await page.evaluate(() => window.__firstList);
    t.diagnostic(`first list render ${first.toFixed(0)} ms after navigation`);
  });

  test("a 20 MiB file chosen in the input arrives intact, as three chunks sent at once", async () => {
    const data = crypto.randomBytes(20 * MiB);
    await page.setInputFiles("#pick", onDisk("big photo.bin", data));
    await page.waitForFunction(() => window.__toasts.some(t => t.includes("saved on")));
    const {chunks, most} = await page.evaluate(() => ({chunks: window.__chunks, most: window.__most}));

    assert.deepEqual((await toasts()).at(-1), `<b>big photo.bin</b> saved on ${name}`);
    assert.deepEqual(chunks.map(c => c.off).sort((a, b) => a - b), [0, CH, 2 * CH]);
    assert.deepEqual(Object.fromEntries(chunks.map(c => [c.off, c.len])), {0: CH, [CH]: CH, [2 * CH]: 4 * MiB});
    assert.equal(most, 3);
    const saved = fs.readFileSync(path.join(kivo.dir, "big photo.bin"));
    assert.ok(saved.equals(data), "the saved file differs from the one sent");
    const init = sent.find(r => r.path === "/api/init");
    assert.equal(init.method, "POST");
    assert.equal(init.query.get("name"), "big photo.bin");
    assert.equal(init.query.get("size"), String(20 * MiB));
    assert.equal(await page.inputValue("#pick"), "", "the input is cleared so the same file can be chosen again");
  });

  test("the phone shows its own batch as it goes, a small file passing a large one, then Saved on the laptop", async () => {
    let release;
    const held = new Promise(r => { release = r; });
    // the first chunk goes through, the last one waits: the page must show what it has sent so far
    const tail = u => { const q = new URL(u); return q.pathname === "/api/chunk" && q.searchParams.get("off") === String(CH); };
    await page.route(tail, async route => {
      await held;
      await route.continue();
    });
    await page.setInputFiles("#pick", [onDisk("slow.bin", crypto.randomBytes(CH + 2 * MiB)), onDisk("next.txt", "queued behind")]);
    await page.evaluate(() => {
      window.__hero = () => ({label: actLabel.textContent, name: actName.textContent, pct: actPct.textContent,
                              speed: actSpeed.textContent, meta: actMeta.textContent, stop: !actStop.hidden});
    });
    const det = file => page.locator("#list .row.mine", {hasText: file}).locator(".det").textContent();
    try {
      // the small file does not wait for the large one; the hero counts the batch's bytes
      await page.waitForFunction(() => jobs.some(j => j.name === "next.txt" && j.state === "saved"));
      // read in the instant the wait ends: the speed is an average over the last seconds only
      const now = await (await page.waitForFunction(
        () => actPct.textContent === "80%" && / left$/.test(actMeta.textContent) && window.__hero())).jsonValue();
      assert.match(now.speed, /^\d+(\.\d+)? (KB|MB|GB)\/s$/);
      assert.match(now.meta, /^8\.00 MB of 10\.0 MB · \d+s left$/);
      assert.deepEqual({...now, speed: "", meta: ""}, {label: `Sending to ${name}`, name: "slow.bin", pct: "80%", speed: "", meta: "", stop: true});
      assert.equal(await det("slow.bin"), "10.0 MB · Sending 80%");
      assert.equal(await det("next.txt"), `13 B · Saved on ${name}`);
      await shot(page, "web-phone-sending.png");
    } finally {
      // a failure above must not leave the chunk held for the tests after this one
      release();
    }
    const done = await (await page.waitForFunction(() => actLabel.textContent.startsWith("Saved on") && window.__hero())).jsonValue();
    await page.unroute(tail);
    assert.deepEqual({...done, speed: ""}, {label: `Saved on ${name}`, name: "slow.bin · +1 more", pct: "100%", speed: "",
                                                     meta: "10.0 MB sent", stop: false});
    assert.equal(await det("slow.bin"), `10.0 MB · Saved on ${name}`);
    assert.equal(await det("next.txt"), `13 B · Saved on ${name}`);
    assert.deepEqual((await toasts()).slice(-2), [`<b>next.txt</b> saved on ${name}`, `<b>slow.bin</b> saved on ${name}`]);
  });

  test("two dropped small files go at once, each whole in one request, each with its toast", async () => {
    const before = (await toasts()).length;
    const from = sent.length;
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["first file"], "one.txt"));
      dt.items.add(new File(["the second file"], "two.txt"));
      window.dispatchEvent(new DragEvent("drop", {dataTransfer: dt, cancelable: true, bubbles: true}));
    });
    await page.waitForFunction(n => window.__toasts.length >= n + 2, before);
    assert.deepEqual((await toasts()).slice(before).sort(), [`<b>one.txt</b> saved on ${name}`, `<b>two.txt</b> saved on ${name}`]);
    const puts = sent.slice(from).filter(r => r.path !== "/api/list" && r.path !== "/api/clip");
    assert.deepEqual(puts.map(r => r.method + " " + r.path + " " + r.query.get("name") + " " + r.query.get("size")).sort(),
                     ["PUT /api/put one.txt 10", "PUT /api/put two.txt 15"]);
    assert.match(puts[0].query.get("id"), /^[0-9a-f]{16}$/);
    assert.notEqual(puts[0].query.get("id"), puts[1].query.get("id"));
    assert.equal(fs.readFileSync(path.join(kivo.dir, "one.txt"), "utf8"), "first file");
    assert.equal(fs.readFileSync(path.join(kivo.dir, "two.txt"), "utf8"), "the second file");
  });

  test("an empty file is sent whole, as one empty request", async () => {
    const from = sent.length, before = (await toasts()).length;
    await page.setInputFiles("#pick", {name: "empty.txt", mimeType: "text/plain", buffer: Buffer.alloc(0)});
    await page.waitForFunction(n => window.__toasts.length > n, before);
    assert.equal((await toasts()).at(-1), `<b>empty.txt</b> saved on ${name}`);
    assert.deepEqual(sent.slice(from).map(r => r.path).filter(p => p !== "/api/list" && p !== "/api/clip"), ["/api/put"]);
    assert.equal(fs.statSync(path.join(kivo.dir, "empty.txt")).size, 0);
  });

  test("the drop overlay follows the drag depth over child elements", async () => {
    const steps = [
      ["dragenter", "body", true],
      ["dragenter", "#hero", true],
      ["dragleave", "body", true],
      ["dragleave", "#hero", false],
      ["dragleave", "body", false],
      ["dragenter", "#list", true],
    ];
    for (const [type, sel, shown] of steps) {
      await page.dispatchEvent(sel, type, {});
      assert.equal(await page.locator("#dropov").isVisible(), shown, `${type} on ${sel}`);
    }
    await page.dispatchEvent("body", "drop", {});
    assert.equal(await page.locator("#dropov").isVisible(), false, "drop hides the overlay");
  });

  test("lists what the laptop offers, with download links for files and zips for folders", async () => {
    const shared = path.join(kivo.dir, "..", path.basename(kivo.dir) + "-elsewhere");
    fs.mkdirSync(path.join(shared, "Album"), {recursive: true});
    fs.writeFileSync(path.join(shared, "Album", "a.jpg"), "jpeg bytes");
    // (Windows allows no < or > in a name: there an entity written out in it would show as markup)
    const weird = ON_WINDOWS ? "Q&amp;A 'draft' #2.pdf" : "Q&A <draft> #2.pdf";
    fs.writeFileSync(path.join(shared, weird), "pdf bytes");
    const names = await json("POST", `/api/share?k=${kivo.key}`, {body: JSON.stringify([path.join(shared, weird), path.join(shared, "Album")].map(programPath))});
    assert.equal(names.length, 2);

    const row = page.locator("#list .row", {hasText: weird});
    await row.waitFor();
    const link = row.locator("a[download]");
    assert.equal(await link.getAttribute("title"), "Save to phone");
    assert.equal(await link.getAttribute("download"), weird);
    assert.equal(await link.getAttribute("href"), `/f/${encodeURIComponent(weird)}?k=${kivo.key}`);
    assert.equal(await row.locator(".badge").textContent(), "PDF");
    assert.equal(await row.locator(".name").textContent(), weird, "names are shown as text, never as markup");

    const album = page.locator("#list .row", {hasText: "Album"});
    assert.equal(await album.locator("a[download]").getAttribute("href"), `/zip/Album?k=${kivo.key}`, "a folder downloads as a zip");
    assert.match(await album.locator(".det").textContent(), /^1 file · 10 B · /);
    assert.equal(await page.locator("#list .row:not(.mine)", {hasText: "big photo.bin"}).count(), 0, "the laptop's list leaves out what phones sent");
    assert.match(await page.locator("#list .row.mine", {hasText: "big photo.bin"}).locator(".det").textContent(), /^20\.0 MB · Saved on /);

    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    assert.equal(decodeURIComponent(new URL(download.url()).pathname), "/f/" + weird);
    assert.equal(fs.readFileSync(await download.path(), "utf8"), "pdf bytes");
    await shot(page, "web-phone.png");
    fs.rmSync(shared, {recursive: true, force: true});
  });

  test("the shared clipboard both ways, with a copy button that works on plain HTTP", async () => {
    const clip = () => page.evaluate(async () => {
      await pollPhoneClip();
      return {line: pcLine.textContent, text: pcText.hidden ? null : pcText.textContent, copy: !pcCopy.hidden, form: !pcForm.hidden};
    });
    const setClip = on => request("POST", `/api/settings?k=${kivo.key}`, {body: JSON.stringify({clipboard: on, onboarded: false})});
    await setClip(false);
    assert.deepEqual(await clip(), {line: `Clipboard sharing is off. Turn it on in Kivo on ${name}.`, text: null, copy: false, form: false});
    await setClip(true);
    assert.deepEqual(await clip(), {line: "Copy text on one device, paste it on the other.", text: null, copy: false, form: true});

    // phone to laptop
    const text = "Meet at 6 <by the north entrance>\n✓";
    await page.fill("#pcInput", text);
    const before = (await toasts()).length;
    await page.click("#pcSend");
    await page.waitForFunction(n => window.__toasts.length > n, before);
    assert.equal((await toasts()).at(-1), `Sent to the clipboard of <b>${name}</b>`);
    const held = await json("GET", `/api/clip?k=${kivo.key}`);
    assert.deepEqual([held.text, held.from], [text, "phone"]);
    assert.equal(await page.inputValue("#pcInput"), "", "the field is emptied once sent");
    assert.deepEqual(await clip(), {line: "Last copied on a phone · just now", text, copy: true, form: true});

    // what the laptop copied reaches the phone, and its button copies it on a page that is not a secure context
    const clipPath = u => new URL(u).pathname === "/api/clip";
    await page.route(clipPath, (route, req) => req.method() !== "GET" ? route.fallback()
      : route.fulfill({contentType: "application/json", body: JSON.stringify({at: Math.floor(Date.now() / 1000) - 120, from: "laptop", seq: 9, text: "from the laptop"})}));
    assert.deepEqual(await clip(), {line: `Last copied on ${name} · 2 min ago`, text: "from the laptop", copy: true, form: true});
    await page.unroute(clipPath);
    await clip();
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    await page.click("#pcCopy");
    await page.waitForFunction(n => window.__toasts.length > n + 1, before);
    assert.equal((await toasts()).at(-1), "Copied. Paste it anywhere on this phone.");
    // the browser's clipboard, read back from a page that may read it
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], {origin: "http://127.0.0.1:8765"});
    const reader = await browser.context.newPage();
    await reader.goto(`http://127.0.0.1:8765/ping`);
    assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), text);
    await reader.close();
    await setClip(false);
  });

  test("calls no endpoint beyond the phone's own", () => {
    const allowed = new Set(["/", "/font.woff2", "/app.apk", "/api/list", "/api/clip", "/api/init", "/api/chunk", "/api/done", "/api/put", "/api/me"]);
    const other = sent.filter(r => !allowed.has(r.path) && !r.path.startsWith("/f/")).map(r => r.method + " " + r.path);
    assert.deepEqual(other, []);
    assert.deepEqual(sent.errors, [], "script errors");
    for (const r of sent) if (r.path !== "/" && r.path !== "/font.woff2") assert.equal(r.query.get("k"), kivo.key, r.path);
  });
});
