// A restart of the laptop in the middle of a phone's upload: the page keeps retrying while the
// laptop is gone, then asks what it kept and sends only the rest, which the laptop's log counts.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {LAPTOP_VIEWPORT, PHONE_VIEWPORT, launch, phoneAddrSkip, pickerFiles, recordRequests, recordToasts, request, startKivo, waitUntil} from "./helpers.mjs";

const skip = await phoneAddrSkip();
const MiB = 1024 * 1024;
const CH = 8 * MiB;
const SIZE = 200 * MiB;
// Slow enough that the journal, written at most once a second, is seen past half the file before
// the end; fast enough for a test of seconds.
const RATE = 40 * MiB;

const files = pickerFiles("resume");

// The bytes of an upload the journal names as stored, 0 when it names none.
function journaled(dir) {
  let j;
  try { j = JSON.parse(fs.readFileSync(path.join(dir, ".uploads.json"), "utf8")); } catch (e) { return {id: "", bytes: 0}; }
  for (const [id, u] of Object.entries(j.uploads || {})) return {id, bytes: u.spans.reduce((n, [a, b]) => n + b - a, 0)};
  return {id: "", bytes: 0};
}

describe("an upload through a restart of the laptop", {skip, timeout: 170000}, () => {
  let kivo, browser;

  before(async () => {
    kivo = await startKivo();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
    files.remove();
  });

  test("killed after half of 200 MiB, started again: the page goes on by itself and resends at most a chunk", async t => {
    const p = await browser.context.newPage();
    await p.setViewportSize(PHONE_VIEWPORT);
    const said = await recordToasts(p);
    await p.goto(kivo.phoneURL);
    const cdp = await browser.context.newCDPSession(p);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", {offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: RATE});

    const data = crypto.randomBytes(SIZE);
    await p.setInputFiles("#pick", files.put("trip.mov", data));
    await waitUntil(() => journaled(kivo.dir).bytes >= SIZE / 2, "half of the file in the journal", 60000);
    await kivo.kill();
    const kept = journaled(kivo.dir);
    assert.ok(kept.bytes < SIZE, "killed before the end");

    // while the laptop is gone the page waits, in its own words, and gives up on nothing
    await p.waitForFunction(() => jobs[0].waiting > 0);
    await p.evaluate(() => render());
    assert.match(await p.locator("#mine .row .det").textContent(), /Connection lost, retrying…$/);

    // the page may not ask before the laptop's view has been looked at
    let hold = true;
    const held = u => ["/api/chunk", "/api/upstatus"].includes(new URL(u).pathname);
    const holding = route => (hold ? route.abort("connectionrefused") : route.continue());
    await p.route(held, holding);
    await kivo.start();

    const laptop = await browser.context.newPage();
    await laptop.setViewportSize(LAPTOP_VIEWPORT);
    await laptop.goto(kivo.laptopURL);
    const row = laptop.locator("#list .row", {hasText: "trip.mov"});
    await row.waitFor();
    const listed = JSON.parse((await request("GET", `/api/list?k=${kivo.key}`)).body).find(e => e.name === "trip.mov");
    assert.equal(listed.state, "waiting");
    assert.ok(listed.by, "the phone is named");
    assert.equal(await row.locator(".det").textContent(), `200.0 MB · Waiting for ${listed.by}`);
    assert.equal(await laptop.locator("#actLabel").isVisible(), false, "no transfer in the hero while it waits");

    // the key the phone holds still opens the laptop after the restart
    assert.equal((await request("GET", `/api/info?k=${kivo.key}`, {phone: true})).status, 200);
    hold = false;
    await p.unroute(held, holding);
    await p.waitForFunction(() => jobs[0].state === "saved", null, {timeout: 60000});
    await cdp.send("Network.emulateNetworkConditions", {offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1});

    assert.ok(fs.readFileSync(path.join(kivo.dir, "trip.mov")).equals(data), "the saved file is the one sent");
    // what the second run received: the bytes the first had not kept, and at most a chunk more
    const log = fs.readFileSync(path.join(kivo.dir, ".kivo.log"), "utf8");
    const m = log.match(/trip\.mov went on after a restart: (\d+) bytes were kept, (\d+) came after/);
    assert.ok(m, log);
    assert.equal(Number(m[1]), kept.bytes, "it kept what the journal named");
    const sent = Number(m[2]);
    t.diagnostic(`kept ${kept.bytes} bytes of ${SIZE}; ${sent} came after the restart`);
    assert.ok(sent >= SIZE - kept.bytes && sent <= SIZE - kept.bytes + CH,
              `${(sent / MiB).toFixed(1)} MiB came after the restart, ${((SIZE - kept.bytes) / MiB).toFixed(1)} MiB were missing`);
    assert.deepEqual((await said()).filter(t => t.startsWith("Couldn't")), []);
    await laptop.waitForFunction(() => entries.some(e => e.name === "trip.mov" && e.state !== "waiting"));
    await laptop.close();
    await p.close();
  });

  test("a laptop that lost the upload while the phone was cut off gets the file anew, unasked", async () => {
    const p = await browser.context.newPage();
    await p.setViewportSize(PHONE_VIEWPORT);
    const seen = recordRequests(p);
    const said = await recordToasts(p);
    await p.goto(kivo.phoneURL);
    let down = true;
    // only the small last chunk goes through the driver
    await p.route(u => { const q = new URL(u); return q.pathname === "/api/chunk" && q.searchParams.get("off") === String(CH); },
                  route => (down ? route.abort("connectionrefused") : route.continue()));
    const data = crypto.randomBytes(CH + MiB);
    await p.setInputFiles("#pick", files.put("lost.bin", data));
    await p.waitForFunction(() => jobs[0] && jobs[0].have.has(0) && jobs[0].waiting > 0);
    const id = await p.evaluate(() => jobs[0].id);
    assert.equal((await request("POST", `/api/abort?k=${kivo.key}&id=${id}`)).status, 200);
    down = false;
    await p.waitForFunction(() => jobs[0].state === "saved", null, {timeout: 30000});
    assert.ok(fs.readFileSync(path.join(kivo.dir, "lost.bin")).equals(data));
    const asked = seen.filter(r => ["/api/init", "/api/upstatus"].includes(r.path)).map(r => r.path);
    assert.deepEqual(asked.slice(0, 2), ["/api/init", "/api/upstatus"], "asked first, then started anew");
    assert.equal(asked.filter(x => x === "/api/init").length, 2);
    assert.deepEqual((await said()).filter(t => t.startsWith("Couldn't")), []);
    await p.close();
  });
});
