// The phone's upload in WebKit, the engine of every iPhone browser: Debian's WebKitGTK driven
// through its WebDriver, its small browser shown on a virtual X server.
import assert from "node:assert/strict";
import {spawn, spawnSync} from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {SHOTS, hasPhoneAddr, startKivo} from "./helpers.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const has = cmd => spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;
const skip = !(await hasPhoneAddr()) ? "needs 192.0.2.10 on lo (run inside the test namespace)"
  : !has("WebKitWebDriver") || !fs.existsSync(MINIBROWSER) ? "needs webkit2gtk-driver (scripts/install-deps.sh)"
  : !has("Xvfb") ? "needs Xvfb" : false;

function freePort() {
  return new Promise(resolve => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const {port} = s.address(); s.close(() => resolve(port)); });
  });
}

async function startX() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x900x24"],
                  {stdio: ["ignore", "ignore", "ignore", "pipe"]});
  const display = await new Promise((resolve, reject) => {
    let got = "";
    x.stdio[3].on("data", d => { got += d; if (got.includes("\n")) resolve(":" + got.trim()); });
    x.once("exit", () => reject(new Error("Xvfb did not start")));
  });
  return {x, display};
}

describe("phone upload in WebKit", {skip, timeout: 90000}, () => {
  let kivo, xvfb, driver, base, session, tmp;

  // One WebDriver command; its value, or an error with the driver's message.
  async function wd(method, p, body) {
    const r = await fetch(base + p, {method, headers: {"Content-Type": "application/json"}, body: body && JSON.stringify(body)});
    const v = await r.json();
    if (!r.ok) throw new Error(`${method} ${p}: ${JSON.stringify(v.value)}`);
    return v.value;
  }
  const run = (script, ...args) => wd("POST", `/session/${session}/execute/sync`, {script, args});
  async function until(script, ms, what) {
    const end = Date.now() + ms;
    for (;;) {
      if (await run(script)) return;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise(r => setTimeout(r, 100));
    }
  }

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-webkit-"));
    kivo = await startKivo();
    xvfb = await startX();
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    driver = spawn("WebKitWebDriver", [`--port=${port}`],
                   {env: {...process.env, DISPLAY: xvfb.display, XDG_RUNTIME_DIR: tmp, HOME: tmp}, stdio: "ignore"});
    for (let i = 0; ; i++) {
      try { await fetch(base + "/status"); break; } catch (e) {
        if (i > 100) throw new Error("WebKitWebDriver did not start");
        await new Promise(r => setTimeout(r, 50));
      }
    }
    session = (await wd("POST", "/session", {capabilities: {alwaysMatch: {
      "webkitgtk:browserOptions": {binary: MINIBROWSER, args: ["--automation"]},
    }}})).sessionId;
  });
  after(async () => {
    if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
    driver?.kill();
    xvfb?.x.kill();
    await kivo?.stop();
    if (tmp) fs.rmSync(tmp, {recursive: true, force: true});
  });

  test("a 20 MiB file chosen in the page arrives intact, and the page says where it went", async () => {
    await wd("POST", `/session/${session}/url`, {url: kivo.phoneURL});
    await until("return document.querySelector('#list .empty') !== null", 10000, "the list");
    await run("window.__errors = []; window.addEventListener('error', e => window.__errors.push(String(e.message)));" +
              "window.addEventListener('unhandledrejection', e => window.__errors.push(String(e.reason)));");
    const name = await run("return C.name");
    assert.equal(await run("return document.getElementById('statusText').textContent"), `Connected to ${name}`);

    const data = crypto.randomBytes(20 * 1024 * 1024);
    const file = path.join(tmp, "from an iPhone.bin");
    fs.writeFileSync(file, data);
    const pick = await wd("POST", `/session/${session}/element`, {using: "css selector", value: "#pick"});
    await wd("POST", `/session/${session}/element/${Object.values(pick)[0]}/value`, {text: file});
    await until("return jobs.length === 1 && jobs[0].state !== 'queued' && jobs[0].state !== 'sending'", 60000, "the upload");

    assert.equal(await run("return jobs[0].state"), "saved");
    assert.ok(fs.readFileSync(path.join(kivo.dir, "from an iPhone.bin")).equals(data), "the saved file differs from the one sent");
    // the row is painted on the page's next frame after the job ends
    await until(`return document.querySelector('#list .row.mine .det').textContent === ${JSON.stringify(`20.0 MB · Saved on ${name}`)}`,
                10000, "the saved row");
    assert.deepEqual(await run("return window.__errors"), [], "script errors");
    const png = await wd("GET", `/session/${session}/screenshot`);
    fs.writeFileSync(path.join(SHOTS, "web-webkit-phone.png"), Buffer.from(png, "base64"));
  });

  test("a folder and a selection of rows come as zips", async () => {
    fs.mkdirSync(path.join(kivo.dir, "Trip", "日本"), {recursive: true});
    fs.writeFileSync(path.join(kivo.dir, "Trip", "日本", "夜.txt"), "night");
    fs.writeFileSync(path.join(kivo.dir, "Trip", "day.txt"), "day");
    fs.writeFileSync(path.join(kivo.dir, "menu.txt"), "menu");
    await wd("POST", `/session/${session}/url`, {url: kivo.phoneURL});
    await until("return [...document.querySelectorAll('#list .row .name')].some(n => n.textContent === 'Trip')", 10000, "the folder's row");
    // what the page fetches, read in the page: the zip's length as announced, and its names
    const fetchZip = `const r = await fetch(arguments[0]); const b = new Uint8Array(await r.arrayBuffer());
      const text = new TextDecoder().decode(b);
      return {status: r.status, length: b.length, announced: Number(r.headers.get("Content-Length")),
              pk: b[0] === 0x50 && b[1] === 0x4b && b[2] === 3 && b[3] === 4,
              names: ["Trip/day.txt", "Trip/日本/夜.txt", "menu.txt", "from an iPhone.bin"].filter(n => text.includes(n))};`;
    const fetchIn = href => wd("POST", `/session/${session}/execute/async`,
      {script: `const done = arguments[arguments.length - 1]; (async () => { ${fetchZip} })().then(done, e => done(String(e)));`, args: [href]});
    const href = await run("return [...document.querySelectorAll('#list .row')].find(r => r.querySelector('.name').textContent === 'Trip').querySelector('a[download]').href");
    const folder = await fetchIn(href);
    assert.deepEqual(folder, {status: 200, length: folder.announced, announced: folder.announced, pk: true,
                              names: ["Trip/day.txt", "Trip/日本/夜.txt"]});

    await run("window.__saved = []; zipSave = (url, name) => window.__saved.push(withKey(url));" +
              "document.getElementById('zipPick').click();" +
              "for (const r of document.querySelectorAll('#list .row[data-name]'))" +
              "  if (['Trip', 'menu.txt'].includes(r.dataset.name)) r.querySelector('.name').click();" +
              "document.getElementById('zipGo').click();");
    await until("return window.__saved.length === 1", 10000, "the selection's zip");
    const sel = await fetchIn(await run("return window.__saved[0]"));
    assert.equal(sel.status, 200);
    assert.equal(sel.pk, true);
    assert.deepEqual(sel.names, ["Trip/day.txt", "Trip/日本/夜.txt", "menu.txt"]);
  });
});
