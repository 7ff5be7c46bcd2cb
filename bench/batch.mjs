// One batch of many small files picked on the phone page in Chromium, for each build named on the
// command line (label=path-to-kivo): how long the page takes from the pick to its first request, the files a second
// over the first and the last fifth of the batch, and whether every file arrived. Run by batch.sh
// inside a private network namespace with 192.0.2.10 on lo.
//   node bench/batch.mjs FILES KIB LIMIT-SECONDS label=kivo...
import {spawn} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const {chromium} = await import(new URL("../tests/web/node_modules/playwright-core/index.mjs", import.meta.url));

const [count, kib, limit] = process.argv.slice(2, 5).map(Number);
const builds = process.argv.slice(5).map(a => { const i = a.indexOf("="); return {label: a.slice(0, i), bin: a.slice(i + 1)}; });
const PHONE = "192.0.2.10";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-batch-"));
const picked = path.join(work, "picked");
fs.mkdirSync(picked);
const paths = [];
for (let i = 0; i < count; i++) {
  const p = path.join(picked, `note-${String(i).padStart(5, "0")}.txt`);
  const body = Buffer.alloc(kib * 1024, 97 + (i % 26));
  fs.writeFileSync(p, body);
  paths.push(p);
}

const canConnect = () => new Promise(resolve => {
  const s = net.connect({host: "127.0.0.1", port: 8765}, () => { s.destroy(); resolve(true); });
  s.on("error", () => resolve(false));
});
const pause = ms => new Promise(r => setTimeout(r, ms));

// Files a second over completions a..b (1-based, inclusive) of the sorted completion times.
function rate(times, a, b) {
  if (times.length < b || b <= a) return null;
  return (b - a) / ((times[b - 1] - times[a - 1]) / 1000);
}

async function measure({label, bin}) {
  const data = path.join(work, "data-" + label);
  fs.mkdirSync(data);
  const proc = spawn(bin, [], {env: {...process.env, KIVO_DIR: data, BROWSER: "true", DISPLAY: "", WAYLAND_DISPLAY: ""}, stdio: "ignore"});
  try {
    for (const end = Date.now() + 10000; !(await canConnect());) {
      if (Date.now() > end || proc.exitCode !== null) throw new Error(label + ": kivo did not start");
      await pause(20);
    }
    const key = fs.readFileSync(path.join(data, ".kivo_key"), "utf8").trim();
    const profile = fs.mkdtempSync(path.join(work, "chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.KIVO_CHROMIUM || "/usr/bin/chromium", headless: true,
      viewport: {width: 390, height: 844},
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking"],
    });
    try {
      const page = await context.newPage();
      const done = [];
      let first = 0;
      // a file starts with "/api/init" and ends with "/api/done", or goes whole with "/api/put"
      const starts = new Set(["/api/init", "/api/put"]), ends = new Set(["/api/done", "/api/put"]);
      page.on("request", r => { if (!first && starts.has(new URL(r.url()).pathname)) first = Date.now(); });
      page.on("response", r => { if (ends.has(new URL(r.url()).pathname) && r.status() === 200) done.push(Date.now()); });
      // when the page learnt of the files: handing it 2,000 paths takes the driver itself seconds
      // and when it first asked the laptop to take one, both on the page's own clock
      await page.addInitScript(() => {
        document.addEventListener("change", () => { window.__picked = window.__picked || performance.now(); }, true);
        const first = url => {
          if (!window.__firstSend && /\/api\/(init|put)\?/.test(String(url))) window.__firstSend = performance.now();
        };
        const open = XMLHttpRequest.prototype.open, fetch0 = window.fetch;
        XMLHttpRequest.prototype.open = function (m, url) { first(url); return open.apply(this, arguments); };
        window.fetch = function (url) { first(url); return fetch0.apply(this, arguments); };
      });
      await page.goto(`http://${PHONE}:8765/?k=${key}`);
      await page.locator("#list .empty").waitFor();
      const cpu0 = process.cpuUsage();
      const t0 = Date.now();
      await page.setInputFiles("#pick", paths);
      const end = t0 + limit * 1000;
      while (done.length < count && Date.now() < end) await pause(50);
      const secs = (Date.now() - t0) / 1000;
      const [pickedAt, firstSend] = await page.evaluate(() => [window.__picked || 0, window.__firstSend || 0]);
      const saved = fs.readdirSync(data).filter(n => n.startsWith("note-")).length;
      const fifth = Math.max(2, Math.floor(count / 5));
      const finished = done.length >= count;
      return {
        label, secs, saved, finished,
        startMs: pickedAt && firstSend ? Math.round(firstSend - pickedAt) : null,
        start: rate(done, 1, Math.min(fifth, done.length)),
        end: finished ? rate(done, count - fifth + 1, count) : rate(done, Math.max(1, done.length - fifth + 1), done.length),
        overall: done.length ? done.length / ((done[done.length - 1] - first) / 1000) : 0,
        got: done.length,
        cpu: process.cpuUsage(cpu0),
      };
    } finally {
      await context.close();
    }
  } finally {
    proc.kill("SIGKILL");
    await new Promise(r => proc.exitCode !== null || proc.signalCode !== null ? r() : proc.once("exit", r));
    for (let i = 0; i < 100 && (await canConnect()); i++) await pause(50);
  }
}

const f1 = v => (v === null ? "-" : v.toFixed(1));
let bad = false;
try {
  console.log(`${count} files of ${kib} KiB picked on the phone page (Chromium), at most ${limit} s a build`);
  console.log("build        first send   files/s first fifth   files/s last fifth   end/start   overall files/s   arrived");
  for (const b of builds) {
    const r = await measure(b);
    const ratio = r.start && r.end ? (r.end / r.start).toFixed(2) : "-";
    const tail = r.finished ? "" : ` (cut at ${r.secs.toFixed(0)} s: last fifth of what arrived)`;
    console.log(`${r.label.padEnd(12)} ${(r.startMs === null ? "-" : r.startMs + " ms").padStart(10)}   ${f1(r.start).padStart(19)}   ${f1(r.end).padStart(18)}   ${ratio.padStart(9)}   ${f1(r.overall).padStart(15)}   ${r.saved}/${count}${tail}`);
    if (b === builds[0] && r.saved !== count) bad = true;
  }
} finally {
  fs.rmSync(work, {recursive: true, force: true});
}
if (bad) {
  console.error("bench: not every file of the batch arrived with the build measured");
  process.exit(1);
}
