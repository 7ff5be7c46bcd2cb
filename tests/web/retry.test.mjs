// The phone's uploader when the laptop stops answering: retries that ride out an outage, a failed
// state with "Try again" that sends only what the laptop lacks, and giving up that frees the
// laptop's space. Each page runs on a clock the test moves, so the pauses between tries pass in
// an instant while the requests themselves stay real.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {PHONE_VIEWPORT, launch, phoneAddrSkip, pickerFiles, recordRequests, recordToasts, request, startKivo} from "./helpers.mjs";

const skip = await phoneAddrSkip();
const MiB = 1024 * 1024;
const CH = 8 * MiB;

const files = pickerFiles("retry");
const onDisk = files.put;

describe("phone uploads through an outage", {skip, timeout: 150000}, () => {
  let kivo, browser, name;

  before(async () => {
    kivo = await startKivo();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
    files.remove();
  });

  async function clockPage() {
    const p = await browser.context.newPage();
    await p.setViewportSize(PHONE_VIEWPORT);
    const seen = recordRequests(p);
    const said = await recordToasts(p);
    await p.clock.install();
    await p.goto(kivo.phoneURL);
    name = await p.evaluate(() => C.name);
    return {p, seen, said};
  }
  // Waits on the test's own clock: the page's timers, which a wait in the page would use, stand still.
  async function settle(p, fn, ms = 20000) {
    for (const end = Date.now() + ms; !(await p.evaluate(fn));) {
      if (Date.now() > end) assert.fail("not reached in time: " + fn);
      await new Promise(r => setTimeout(r, 20));
    }
  }
  async function advance(p, ms, until, step = 2000) {
    for (let t = 0; t < ms; t += step) {
      await p.clock.runFor(step);
      await new Promise(r => setTimeout(r, 20));
      if (until && await p.evaluate(until)) return;
    }
    // what is left is the network's part, which runs on real time
    if (until) await settle(p, until);
  }
  // Chunks whose offset `refuse(off)` names are refused, as by a laptop gone from the network;
  // the others at those offsets pass and are counted. Only the small last chunk of a file goes
  // through here: the driver takes seconds to pass on a full 8 MiB one.
  async function chunkGate(p, off, refuse) {
    const gate = {passed: 0, bytes: 0, refused: 0};
    await p.route(u => { const q = new URL(u); return q.pathname === "/api/chunk" && q.searchParams.get("off") === String(off); },
      async route => {
        if (refuse()) {
          gate.refused++;
          return route.abort("connectionrefused");
        }
        gate.passed++;
        gate.bytes += route.request().postDataBuffer().length;
        await route.continue();
      });
    return gate;
  }
  const sentAt = (seen, off) => seen.filter(r => r.path === "/api/chunk" && r.query.get("off") === String(off)).length;

  test("a laptop that refuses chunks for 10 s: the file completes, and stored chunks are never sent again", async () => {
    const {p, seen, said} = await clockPage();
    let down = true;
    const gate = await chunkGate(p, CH, () => down);
    const data = crypto.randomBytes(CH + MiB);
    await p.setInputFiles("#pick", onDisk("hiccup.bin", data));
    // small steps: a first chunk that itself needs another try on a busy machine gets it
    await advance(p, 5000, () => jobs[0] && jobs[0].have.has(0) && jobs[0].waiting > 0, 250);
    await p.evaluate(() => render());
    assert.equal(await p.textContent("#actSpeed"), "Connection lost, retrying…");
    assert.equal(await p.textContent("#actMeta"), "8.00 MB of 9.00 MB", "no speed, no time left");
    assert.equal(await p.locator("#list .row.mine .det").textContent(), "9.00 MB · Sending 88% · Connection lost, retrying…");
    await advance(p, 10000);
    assert.equal(await p.evaluate(() => jobs[0].state), "sending", "10 s of refusals are ridden out");
    down = false;
    await advance(p, 10000, () => jobs[0].state === "saved");
    assert.ok(gate.refused >= 3, `tried again through the outage (${gate.refused} refusals)`);
    assert.deepEqual([sentAt(seen, 0), gate.passed], [1, 1], "each chunk reached the laptop once");
    assert.equal(CH + gate.bytes, data.length, "the laptop received the file's bytes and no more");
    assert.ok(fs.readFileSync(path.join(kivo.dir, "hiccup.bin")).equals(data));
    assert.deepEqual((await said()).filter(t => t.startsWith("Couldn't")), []);
    await p.close();
  });

  test("after a hard failure, Try again asks the laptop what it holds and sends only the rest", async () => {
    const {p, seen, said} = await clockPage();
    let down = true;
    const gate = await chunkGate(p, CH, () => down);
    const data = crypto.randomBytes(CH + MiB);
    await p.setInputFiles("#pick", onDisk("hard.bin", data));
    await advance(p, 5000, () => jobs[0] && jobs[0].have.has(0) && jobs[0].waiting > 0, 250);
    await advance(p, 40000, () => jobs[0].state === "failed", 4000);
    await p.clock.runFor(250);
    const row = p.locator("#list .row.mine");
    assert.equal(await row.locator(".det").textContent(), `9.00 MB · Couldn't send. No answer from ${name}.`);
    assert.equal((await said()).at(-1), `Couldn't send <b>hard.bin</b>: No answer from ${name}.`);
    assert.equal(await p.locator("#active").isVisible(), false, "the hero is free again");
    const part = path.join(kivo.dir, "." + await p.evaluate(() => jobs[0].id) + ".part");
    assert.ok(fs.existsSync(part), "the laptop keeps what it got");

    down = false;
    const from = seen.length;
    await row.getByRole("button", {name: "Try again"}).click();
    await advance(p, 6000, () => jobs[0].state === "saved");
    assert.deepEqual(seen.slice(from).map(r => r.path + (r.query.get("off") ? " " + r.query.get("off") : ""))
                       .filter(x => x !== "/api/list" && x !== "/api/clip"),
                     ["/api/upstatus", "/api/chunk " + CH, "/api/done"], "only the missing chunk");
    assert.deepEqual([sentAt(seen, 0), gate.passed], [1, 1]);
    assert.equal(CH + gate.bytes, data.length, "no byte sent twice");
    assert.ok(fs.readFileSync(path.join(kivo.dir, "hard.bin")).equals(data));
    // the row is painted on the page's next frame after the job ends
    await p.waitForFunction(t => document.querySelector("#list .row.mine .det")?.textContent === t,
                            `9.00 MB · Saved on ${name}`, {timeout: 10000}).catch(() => {});
    assert.equal(await row.locator(".det").textContent(), `9.00 MB · Saved on ${name}`);
    assert.equal(fs.existsSync(part), false);
    await p.close();
  });

  test("giving up frees the laptop's space: removing a failed file, or closing the page mid-upload", async () => {
    for (const how of ["remove", "close"]) {
      const {p, seen} = await clockPage();
      await chunkGate(p, 0, () => true);
      // (a byte more than a file sent whole in one request)
      await p.setInputFiles("#pick", onDisk(`gone-${how}.bin`, Buffer.alloc(MiB + 1, 5)));
      await settle(p, () => jobs[0] && jobs[0].waiting > 0);
      const id = await p.evaluate(() => jobs[0].id);
      const part = path.join(kivo.dir, "." + id + ".part");
      assert.ok(fs.existsSync(part), how);
      if (how === "remove") {
        await advance(p, 40000, () => jobs[0].state === "failed", 4000);
        await p.clock.runFor(250);
        await p.getByRole("button", {name: `Remove gone-${how}.bin`}).click();
        assert.equal(await p.locator("#list .row.mine").count(), 0, "the row goes");
        const abort = seen.find(r => r.path === "/api/abort");
        assert.equal(abort && abort.query.get("id"), id);
      } else {
        await p.close({runBeforeUnload: true});
      }
      for (let i = 0; i < 100 && fs.existsSync(part); i++) await new Promise(r => setTimeout(r, 50));
      assert.equal(fs.existsSync(part), false, how);
      assert.equal((await request("GET", `/api/upstatus?k=${kivo.key}&id=${id}`, {phone: true})).status, 404, how);
      if (how === "remove") await p.close();
    }
  });
});
