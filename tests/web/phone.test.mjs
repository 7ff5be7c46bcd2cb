// The page as a phone's browser sees it: opened from the phone address, so the server treats it
// as a phone.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {PHONE_VIEWPORT, hasPhoneAddr, json, launch, recordRequests, recordToasts, shot, startKivo} from "./helpers.mjs";

const skip = !(await hasPhoneAddr()) && "needs 192.0.2.10 on lo (run inside the test namespace)";
const MiB = 1024 * 1024;
const CH = 8 * MiB;

describe("phone view", {skip, timeout: 60000}, () => {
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
    });
    await page.goto(kivo.phoneURL);
    name = await page.evaluate(() => C.name);
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
  });

  test("shows the phone's texts, the empty list, and no tabs or clear button", async t => {
    await page.locator("#list .empty").waitFor();
    assert.equal(await page.textContent("#list"), "Nothing from the laptop yet.");
    const texts = await page.evaluate(() => Object.fromEntries(
      ["heroTitle", "heroText", "chooseText", "heroTip", "statusText"].map(id => [id, document.getElementById(id).textContent])));
    assert.deepEqual(texts, {
      heroTitle: "Send to your laptop.",
      heroText: `Pick files on this phone. They save straight to ${name}.`,
      chooseText: "Choose files",
      heroTip: "For the fastest transfers, install the Kivo app.",
      statusText: `Connected to ${name}`,
    });
    assert.ok(await page.locator("#status.on").isVisible());
    for (const id of ["#tabs", "#clearBtn", "#chooseFolder", "#openFolder", "#hostGrid", "#hostGrid2", "#hostFoot", "#onboard"])
      assert.equal(await page.locator(id).isVisible(), false, id + " must be hidden on a phone");
    const first = await page.evaluate(() => window.__firstList);
    t.diagnostic(`first list render ${first.toFixed(0)} ms after navigation`);
  });

  test("a 20 MiB file chosen in the input arrives intact, as three chunks sent at once", async () => {
    const data = crypto.randomBytes(20 * MiB);
    const chunks = [];
    let inFlight = 0, most = 0, release;
    const allThree = new Promise(r => { release = r; });
    await page.route("**/api/chunk?*", async route => {
      const u = new URL(route.request().url());
      chunks.push({off: Number(u.searchParams.get("off")), len: route.request().postDataBuffer()?.length});
      most = Math.max(most, ++inFlight);
      if (inFlight === 3) release();
      // hold each chunk until all three are in flight (or give up), so a one-by-one sender shows
      await Promise.race([allThree, new Promise(r => setTimeout(r, 3000))]);
      await route.continue();
      inFlight--;
    });
    await page.setInputFiles("#pick", {name: "big photo.bin", mimeType: "application/octet-stream", buffer: data});
    await page.waitForFunction(() => window.__toasts.some(t => t.includes("saved on")));
    await page.unroute("**/api/chunk?*");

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

  test("chunk retries: three failures are survived, the fourth fails the file", async () => {
    for (const [fails, file, want] of [
      [3, "retry-ok.txt", "<b>retry-ok.txt</b> saved on "],
      [4, "retry-bad.txt", "Couldn't send <b>retry-bad.txt</b>"],
    ]) {
      let attempts = 0;
      await page.route("**/api/chunk?*", route => (++attempts <= fails ? route.fulfill({status: 500, body: "no"}) : route.continue()));
      const before = (await toasts()).length;
      await page.setInputFiles("#pick", {name: file, mimeType: "text/plain", buffer: Buffer.from("hello " + file)});
      await page.waitForFunction(n => window.__toasts.length > n, before, {timeout: 10000});
      await page.unroute("**/api/chunk?*");
      assert.ok((await toasts()).at(-1).startsWith(want), `${file}: ${(await toasts()).at(-1)}`);
      assert.equal(attempts, Math.min(fails + 1, 4), `${file}: attempts`);
      assert.equal(fs.existsSync(path.join(kivo.dir, file)), fails < 4, `${file}: saved`);
    }
  });

  test("two dropped files go one after the other, each with its toast", async () => {
    const before = (await toasts()).length;
    const from = sent.length;
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["first file"], "one.txt"));
      dt.items.add(new File(["the second file"], "two.txt"));
      window.dispatchEvent(new DragEvent("drop", {dataTransfer: dt, cancelable: true, bubbles: true}));
    });
    await page.waitForFunction(n => window.__toasts.length >= n + 2, before);
    assert.deepEqual((await toasts()).slice(before), [`<b>one.txt</b> saved on ${name}`, `<b>two.txt</b> saved on ${name}`]);
    const order = sent.slice(from).filter(r => r.path !== "/api/list").map(r => r.path + (r.path === "/api/init" ? " " + r.query.get("name") : ""));
    assert.deepEqual(order, ["/api/init one.txt", "/api/chunk", "/api/done", "/api/init two.txt", "/api/chunk", "/api/done"]);
    assert.equal(fs.readFileSync(path.join(kivo.dir, "two.txt"), "utf8"), "the second file");
  });

  test("an empty file is sent as init then done, with no chunk", async () => {
    const from = sent.length, before = (await toasts()).length;
    await page.setInputFiles("#pick", {name: "empty.txt", mimeType: "text/plain", buffer: Buffer.alloc(0)});
    await page.waitForFunction(n => window.__toasts.length > n, before);
    assert.equal((await toasts()).at(-1), `<b>empty.txt</b> saved on ${name}`);
    assert.deepEqual(sent.slice(from).map(r => r.path).filter(p => p !== "/api/list"), ["/api/init", "/api/done"]);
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

  test("lists what the laptop offers, with download links for files only", async () => {
    const shared = path.join(kivo.dir, "..", path.basename(kivo.dir) + "-elsewhere");
    fs.mkdirSync(path.join(shared, "Album"), {recursive: true});
    fs.writeFileSync(path.join(shared, "Album", "a.jpg"), "jpeg bytes");
    const weird = "Q&A <draft> #2.pdf";
    fs.writeFileSync(path.join(shared, weird), "pdf bytes");
    const names = await json("POST", `/api/share?k=${kivo.key}`, {body: JSON.stringify([path.join(shared, weird), path.join(shared, "Album")])});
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
    assert.equal(await album.locator(".acts").innerHTML(), "", "a folder has no download action");
    assert.match(await album.locator(".det").textContent(), /^1 file · 10 B · /);
    assert.equal(await page.locator("#list .row", {hasText: "big photo.bin"}).count(), 0, "phones never see what phones sent");

    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    assert.equal(decodeURIComponent(new URL(download.url()).pathname), "/f/" + weird);
    assert.equal(fs.readFileSync(await download.path(), "utf8"), "pdf bytes");
    await shot(page, "web-phone.png");
    fs.rmSync(shared, {recursive: true, force: true});
  });

  test("calls no endpoint beyond the phone's own", () => {
    const allowed = new Set(["/", "/font.woff2", "/api/list", "/api/init", "/api/chunk", "/api/done"]);
    const other = sent.filter(r => !allowed.has(r.path) && !r.path.startsWith("/f/")).map(r => r.method + " " + r.path);
    assert.deepEqual(other, []);
    assert.deepEqual(sent.errors, [], "script errors");
    for (const r of sent) if (r.path !== "/" && r.path !== "/font.woff2") assert.equal(r.query.get("k"), kivo.key, r.path);
  });
});
