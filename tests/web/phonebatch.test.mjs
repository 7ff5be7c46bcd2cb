// The phone page with many files, in plain words, and with several phones: a batch of a thousand
// small files, "Stop all", what a person reads when things go wrong, the hero of the phone that
// downloads (and of the one that does not), and phones told apart by name.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {LAPTOP_VIEWPORT, PHONE_VIEWPORT, json, launch, phoneAddrSkip, pickerFiles, recordRequests, recordToasts, request, startKivo, stub, waitUntil} from "./helpers.mjs";

const skip = await phoneAddrSkip();
const MiB = 1024 * 1024;
const CH = 8 * MiB;
const IPHONE = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1";

const files = pickerFiles("phonebatch");

describe("the phone page with many files and several phones", {skip, timeout: 170000}, () => {
  let kivo, browser, name;

  before(async () => {
    kivo = await startKivo(dir => fs.writeFileSync(path.join(dir, "note-01.txt"), "there before"));
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
    files.remove();
  });

  async function phonePage({clock} = {}) {
    const p = await browser.context.newPage();
    await p.setViewportSize(PHONE_VIEWPORT);
    const seen = recordRequests(p);
    const said = await recordToasts(p);
    if (clock) await p.clock.install();
    await p.goto(kivo.phoneURL);
    name = await p.evaluate(() => C.name);
    return {p, seen, said};
  }
  const rowsText = p => p.$$eval("#mine .row", rows => rows.map(r => r.querySelector(".name").textContent + " | " + r.querySelector(".det").textContent));
  const partFiles = () => fs.readdirSync(kivo.dir).filter(n => n.startsWith(".") && n.endsWith(".part"));

  test("a thousand small files picked at once all arrive, with a bounded number of rows and one toast", async () => {
    const {p, said} = await phonePage();
    const picked = [];
    for (let i = 0; i < 1000; i++) picked.push(files.put(`batch-${String(i).padStart(4, "0")}.txt`, `file ${i}\n`));
    await p.setInputFiles("#pick", picked);
    // mid-batch: the rows on screen stay few, the rest are counted
    await p.waitForFunction(() => jobs.some(j => j.state === "saved") && jobs.some(j => j.state === "queued"));
    await p.evaluate(() => render());
    const mid = await rowsText(p);
    assert.ok(mid.length <= 25, `${mid.length} rows mid-batch`);
    assert.match(mid.at(-1), /^\+[\d,]+ more \| [\d,]+ waiting/);
    // the hero follows the batch on its own beat: wait for it rather than catch it between beats
    await p.locator("#actStopAll").waitFor({state: "visible", timeout: 30000}).catch(() => {});
    assert.ok(await p.locator("#actStopAll").isVisible(), "a batch can be stopped as a whole");

    await p.waitForFunction(() => jobs.every(j => j.state === "saved"), null, {timeout: 120000});
    for (let i = 0; i < 1000; i++) {
      const n = `batch-${String(i).padStart(4, "0")}.txt`;
      assert.equal(fs.readFileSync(path.join(kivo.dir, n), "utf8"), `file ${i}\n`, n);
    }
    await p.evaluate(() => render());
    const end = await rowsText(p);
    assert.equal(end.length, 7);
    assert.equal(end.at(-1), "+994 more | 994 saved");
    assert.deepEqual((await said()).filter(t => t.includes("batch-") || t.includes("files")), [`<b>1,000 files</b> saved on ${name}`]);
    assert.deepEqual(partFiles(), []);
    await p.close();
  });

  test("Stop all stops the batch and frees what the laptop holds; a stopped file can be sent again", async () => {
    const {p, seen, said} = await phonePage();
    // the large file's second chunk and every small file are held on their way
    let release;
    const held = new Promise(r => { release = r; });
    const hold = u => { const q = new URL(u); return q.pathname === "/api/put" || (q.pathname === "/api/chunk" && q.searchParams.get("off") === String(CH)); };
    await p.route(hold, async route => { await held; await route.continue().catch(() => {}); });
    const big = Buffer.alloc(CH + MiB, 7);
    const picked = [files.put("big.bin", big)];
    for (let i = 0; i < 20; i++) picked.push(files.put(`stop-${i}.txt`, `stop ${i}`));
    await p.setInputFiles("#pick", picked);
    await p.waitForFunction(() => jobs[0].have.has(0) && jobs.filter(j => j.state === "sending").length > 1);
    const id = await p.evaluate(() => jobs[0].id);
    assert.equal(partFiles().length, 1);
    await p.click("#actStopAll");
    release();
    await p.unroute(hold);
    await waitUntil(() => partFiles().length === 0, "the laptop to drop the stopped upload");
    assert.equal((await request("GET", `/api/upstatus?k=${kivo.key}&id=${id}`, {phone: true})).status, 404);
    assert.ok(seen.some(r => r.path === "/api/abort" && r.query.get("id") === id), "the laptop was told");
    assert.deepEqual(await p.evaluate(() => [...new Set(jobs.map(j => j.state))]), ["stopped"]);
    await p.waitForFunction(() => window.__toasts.some(t => t.includes("stopped")));
    assert.equal((await said()).at(-1), `<b>0 files</b> saved on ${name} · 21 stopped`);
    await p.evaluate(() => render());
    const rows = await rowsText(p);
    assert.equal(rows.at(-1), "+15 more | 15 stopped");
    assert.equal(rows[0], "stop-19.txt | 7 B · Stopped — Send again");
    assert.equal(await p.locator("#active").isVisible(), false, "the hero is free again");
    assert.ok(!fs.existsSync(path.join(kivo.dir, "big.bin")));

    await p.locator("#mine .row", {hasText: "stop-19.txt"}).getByRole("button", {name: "Send again"}).click();
    await p.waitForFunction(() => jobs.find(j => j.name === "stop-19.txt").state === "saved");
    assert.equal(fs.readFileSync(path.join(kivo.dir, "stop-19.txt"), "utf8"), "stop 19");
    await p.evaluate(() => render());
    assert.equal(await p.locator("#mine .row", {hasText: "stop-19.txt"}).locator(".det").textContent(), `7 B · Saved on ${name}`);
    await p.close();
  });

  test("what goes wrong reads as a sentence, and a renamed file says its new name", async () => {
    const {p, said} = await phonePage();
    const answers = [
      [507, "Not enough space on the laptop", n => `Not enough space on ${n}.`],
      [403, "forbidden", n => `This link no longer works. Scan the QR code on ${n} again.`],
      [400, "bad chunk", n => `${n} no longer knows this file. Send it again.`],
      [413, "<html><body><h1>413 Request Entity Too Large</h1></body></html>", n => `${n} answered with error 413.`],
      [404, "", n => `${n} answered with error 404.`],
    ];
    let answer = null;
    const puts = u => new URL(u).pathname === "/api/put";
    await p.route(puts, route => route.fulfill({status: answer[0], contentType: "text/html", body: answer[1]}));
    for (const a of answers) {
      answer = a;
      const n = await p.evaluate(() => jobs.length);
      await p.evaluate(() => enqueue([new File(["data"], "refused.txt")]));
      await p.waitForFunction(i => jobs[i].state === "failed", n);
      await p.evaluate(() => render());
      const det = await p.locator("#mine .row.failed").first().locator(".det").textContent();
      assert.equal(det, "4 B · Couldn't send. " + a[2](name), `answer ${a[0]}`);
      assert.equal((await said()).at(-1), "Couldn't send <b>refused.txt</b>: " + a[2](name).replaceAll("<", "&lt;"));
      await p.locator("#mine .row.failed").first().getByRole("button", {name: "Remove refused.txt"}).click();
    }
    await p.unroute(puts);

    // both ways of sending: whole, and in chunks with done
    for (const [i, size] of [12, MiB + 1].entries()) {
      const before = await p.evaluate(() => jobs.length);
      await p.setInputFiles("#pick", files.put("note-01.txt", Buffer.alloc(size, 1)));
      await p.waitForFunction(n => jobs[n] && jobs[n].state === "saved", before);
      await p.evaluate(() => render());
      const saved = `note-01 (${i + 1}).txt`;
      assert.match(await p.locator("#mine .row").first().locator(".det").textContent(), new RegExp(` · Saved as ${saved.replace(/[()]/g, "\\$&")}$`));
      assert.equal((await said()).at(-1), `<b>note-01.txt</b> saved on ${name} as <b>${saved}</b>`);
      assert.equal(fs.statSync(path.join(kivo.dir, saved)).size, size);
    }
    await p.close();
  });

  test("only the phone that downloads sees its transfer, as Receiving; a cut shows within 3 s", async () => {
    fs.writeFileSync(path.join(kivo.dir, "movie.mp4"), "movie bytes");
    const sending = {name: "movie.mp4", size: 100 * MiB, mtime: Date.now() / 1000, state: "sending", pct: 40, done: 40 * MiB};
    let cut = false;
    const a = await phonePage({clock: true});
    const b = await phonePage();
    // a cut laptop never answers
    await stub(a.p, "/api/list", () => (cut ? new Promise(() => {}) : [sending]));
    await stub(b.p, "/api/list", [sending]);
    // the download itself stays on its way
    await a.p.route(u => new URL(u).pathname.startsWith("/f/"), () => {});
    const listed = () => a.p.evaluate(() => entries.length === 1 && !refreshing);
    await a.p.clock.runFor(1000);
    await waitUntil(listed, "the first list");
    await a.p.locator("#offer .row", {hasText: "movie.mp4"}).locator("a[download]").click();
    for (let i = 0; i < 3; i++) {
      sending.done += 5 * MiB;
      await a.p.clock.runFor(1000);
      await waitUntil(listed, "a list");
    }
    await a.p.evaluate(() => render());
    assert.equal(await a.p.textContent("#actLabel"), `Receiving from ${name}`);
    assert.equal(await a.p.textContent("#actName"), "movie.mp4");
    assert.match(await a.p.textContent("#actSpeed"), /\/s$/);
    await b.p.waitForFunction(() => entries.length === 1);
    assert.ok(await b.p.locator("#idle").isVisible(), "the other phone keeps its own card");
    assert.equal(await b.p.textContent("#heroTitle"), "Send to your laptop.");
    assert.equal(await b.p.locator("#active").isVisible(), false);

    // the laptop stops answering: the list never comes back
    cut = true;
    await a.p.clock.runFor(3000);
    assert.equal(await a.p.textContent("#actSpeed"), "Connection lost, retrying…");
    assert.doesNotMatch(await a.p.textContent("#actMeta"), /left|\/s/);
    await a.p.close();
    await b.p.close();
  });

  test("two phones with different browsers show under two names; a phone renamed keeps its name", async () => {
    const chrome = await phonePage();
    // a browser of its own: the name a phone's user gives is kept in its browser's cookies
    const other = await launch();
    const iphone = {p: await other.context.newPage()};
    const cdp = await other.context.newCDPSession(iphone.p);
    await cdp.send("Network.setUserAgentOverride", {userAgent: IPHONE});
    await iphone.p.goto(kivo.phoneURL);
    await iphone.p.waitForFunction(() => /knows this phone as iPhone Safari\.$/.test(document.getElementById("meText").textContent));
    assert.match(await chrome.p.textContent("#meText"), /knows this phone as Linux Chrome\.$/);

    await iphone.p.click("#meRename");
    await iphone.p.fill("#meInput", "Ana's <phone>");
    await iphone.p.press("#meInput", "Enter");
    await iphone.p.waitForFunction(() => document.getElementById("meText").textContent.endsWith("as Ana's <phone>."));
    await iphone.p.evaluate(() => enqueue([new File(["from ana"], "ana.txt")]));
    await iphone.p.waitForFunction(() => jobs[0].state === "saved");

    const laptop = await browser.context.newPage();
    await laptop.setViewportSize(LAPTOP_VIEWPORT);
    await laptop.goto(kivo.laptopURL);
    const list = laptop.locator("#phonesList");
    await laptop.waitForFunction(() => document.querySelectorAll("#phonesList li").length >= 2);
    const lines = await list.locator("li").allTextContents();
    assert.ok(lines.some(l => l.startsWith("Linux Chrome · connected")), String(lines));
    assert.ok(lines.some(l => /^Ana's <phone> · connected · Sent ana\.txt just now$/.test(l)), String(lines));
    assert.ok(!lines.some(l => l.startsWith("iPhone Safari")), "a renamed phone is listed once, by its new name");
    const row = laptop.locator("#list .row", {hasText: "ana.txt"});
    await row.waitFor();
    assert.equal(await row.locator(".det").textContent(), "8 B · Saved · from Ana's <phone> · just now");

    // the app's own name wins over the page's
    const me = await json("GET", `/api/me?k=${kivo.key}`, {phone: true, headers: {"X-Kivo-Device": "Kivo app", Cookie: "kivo_name=Ana"}});
    assert.deepEqual(me, {name: "Kivo app", named: false, fetching: []});
    // a phone (the app) sees the fields it always had; the laptop's own view adds its code's state
    const status = await json("GET", `/api/status?k=${kivo.key}`, {phone: true});
    assert.deepEqual(Object.keys(status).sort(), ["paired", "phone", "phoneName"], "the status keeps its fields");
    for (const x of [chrome.p, laptop]) await x.close();
    await other.close();
  });

  test("a list of thousands keeps only the rows near the screen, its scroll and its focus, and filters", async () => {
    const names = [];
    for (let i = 0; i < 3000; i++) {
      const n = `long-${String(i).padStart(4, "0")}.txt`;
      fs.writeFileSync(path.join(kivo.dir, n), "x");
      names.push(n);
    }
    const {p, seen} = await phonePage();
    await p.waitForFunction(() => entries.filter(e => e.name.startsWith("long-")).length === 3000 && document.querySelector("#offer .row"));
    await p.evaluate(() => render());
    const look = () => p.evaluate(() => ({rows: document.querySelectorAll("#offer .row").length, height: document.documentElement.scrollHeight,
                                          rowH: document.querySelector("#offer .row").getBoundingClientRect().height}));
    const first = await look();
    assert.ok(first.rows < 100, `${first.rows} rows in the page`);
    assert.ok(first.height > 3000 * first.rowH * 0.95, "the page is as tall as the whole list");

    // the middle of the list: the rows there are drawn, and a refresh moves neither them nor the focus
    await p.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
    await p.waitForFunction(() => {
      const at = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
      return at && at.closest("#offer .row");
    });
    const link = p.locator("#offer .row a[download]").nth(20);
    await link.focus();
    const before = await p.evaluate(() => {
      document.activeElement.__mark = 1;
      return {y: scrollY, name: document.activeElement.closest(".row").dataset.name};
    });
    const lists = seen.filter(r => r.path === "/api/list").length;
    await waitUntil(() => seen.filter(r => r.path === "/api/list").length >= lists + 2, "two refreshes");
    await p.evaluate(() => new Promise(r => requestAnimationFrame(() => r())));
    assert.deepEqual(await p.evaluate(() => ({y: scrollY, mark: document.activeElement.__mark, name: document.activeElement.closest(".row").dataset.name})),
                     {y: before.y, mark: 1, name: before.name});

    // the end of the list
    await p.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await p.waitForFunction(() => document.querySelector(`#offer .row[data-name="${CSS.escape(entries.at(-1).name)}"]`));

    await p.fill("#phoneFilter", "long-0042");
    assert.deepEqual(await p.$$eval("#offer .row .name", r => r.map(x => x.textContent)), ["long-0042.txt"]);
    await p.fill("#phoneFilter", "no such <file>");
    assert.equal(await p.textContent("#offer"), "No file here matches “no such <file>”.");
    await p.fill("#phoneFilter", "");
    assert.ok((await look()).rows > 1);
    await p.close();
    for (const n of names) fs.rmSync(path.join(kivo.dir, n));
  });
});
