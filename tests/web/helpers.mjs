// Starts the built program on its fixed port in a fresh data folder and drives the page with
// Debian's chromium. Everything talks to 127.0.0.1, or to the phone address on lo.
import {spawn} from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {chromium} from "playwright-core";

export const PORT = 8765;
export const PHONE_ADDR = "192.0.2.10";
export const SHOTS = process.env.KIVO_SHOTS || os.tmpdir();
const BINARY = process.env.KIVO_BINARY;
// The program's own version, as its build states it (the suite's CMake passes it on).
export const VERSION = process.env.KIVO_VERSION;

// The program under test is a Windows program under Wine when KIVO_PROGRAM_DRIVE names the drive it
// sees the Linux file system as (Z:); a path it is handed must be in that form.
export const ON_WINDOWS = Boolean(process.env.KIVO_PROGRAM_DRIVE);
export function programPath(p) {
  return ON_WINDOWS && p.startsWith("/") ? process.env.KIVO_PROGRAM_DRIVE + p.replaceAll("/", "\\") : p;
}

export const PHONE_VIEWPORT = {width: 390, height: 844};
export const LAPTOP_VIEWPORT = {width: 980, height: 900};

function canConnect(host) {
  return new Promise(resolve => {
    const s = net.connect({host, port: PORT}, () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

export async function hasPhoneAddr() {
  return new Promise(resolve => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(0, PHONE_ADDR, () => srv.close(() => resolve(true)));
  });
}

// Opens the laptop's page with the pollers' timers standing still, so that each test runs the
// poller it looks at; returns once the page has drawn.
export async function openLaptopPaused(page, kivo) {
  await page.clock.install();
  await page.goto(kivo.laptopURL);
  await page.clock.pauseAt(Date.now() + 1000);
  await page.locator("#onboard").waitFor();
}

// Why a test that opens the page from the phone address is skipped, or false when it can run.
export async function phoneAddrSkip() {
  return !(await hasPhoneAddr()) && "needs 192.0.2.10 on lo (run inside the test namespace)";
}

// A folder of files for the page's picker: large files reach the browser by path, as handing it
// their bytes through the driver takes seconds a megabyte. put(name, data) writes one and gives its
// path; remove() deletes the folder.
export function pickerFiles(tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kivo-${tag}-files-`));
  return {
    put(name, data) {
      const at = path.join(dir, name);
      fs.writeFileSync(at, data);
      return at;
    },
    remove() {
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

// seed(dir) may put files into the data folder before the program starts. `env` adds to the
// program's environment (an undefined value removes a variable); `binary` runs another build.
export async function startKivo(seed, {env: extra = {}, binary = BINARY} = {}) {
  if (!binary) throw new Error("KIVO_BINARY must name the built kivo program");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-web-"));
  if (seed) seed(dir);
  const env = {...process.env, KIVO_DIR: dir, BROWSER: "true", ...extra};
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
  let proc;
  async function run() {
    proc = spawn(binary, [], {env, stdio: ["ignore", "ignore", "pipe"]});
    let stderr = "";
    proc.stderr.on("data", d => { stderr += d; });
    const until = Date.now() + 10000;
    while (!(await canConnect("127.0.0.1"))) {
      if (proc.exitCode !== null || Date.now() > until) {
        proc.kill("SIGKILL");
        throw new Error("kivo did not start: " + stderr);
      }
      await new Promise(r => setTimeout(r, 20));
    }
  }
  async function kill() {
    if (proc.exitCode === null && proc.signalCode === null) {
      const gone = new Promise(r => proc.once("exit", r));
      proc.kill("SIGKILL");
      await gone;
    }
  }
  await run();
  const key = fs.readFileSync(path.join(dir, ".kivo_key"), "utf8").trim();
  return {
    dir, key,
    get proc() { return proc; },
    laptopURL: `http://127.0.0.1:${PORT}/?k=${key}`,
    phoneURL: `http://${PHONE_ADDR}:${PORT}/?k=${key}`,
    // ends the program as a crash or power cut would, keeping its data folder for `start`
    kill,
    start: run,
    async stop() {
      await kill();
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KIVO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: LAPTOP_VIEWPORT,
    // the page follows the system's theme: the checks of colours are written for the dark one,
    // and the light one is checked on its own (a11y)
    colorScheme: "dark",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

// A raw HTTP exchange, from the phone address when `phone` is set. Resolves {status, headers, body}.
export function request(method, target, {body, phone = false, headers = {}} = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: phone ? PHONE_ADDR : "127.0.0.1", port: PORT, method, path: target, headers,
      localAddress: phone ? PHONE_ADDR : undefined, agent: false,
    }, res => {
      const parts = [];
      res.on("data", d => parts.push(d));
      res.on("end", () => resolve({status: res.statusCode, headers: res.headers, body: Buffer.concat(parts)}));
    });
    req.on("error", reject);
    req.end(body);
  });
}

export async function json(method, target, opts) {
  const r = await request(method, target, opts);
  return JSON.parse(r.body.toString());
}

// Records what the page sends: every request as {method, path, query, body}.
// Script errors of the page land in `seen.errors`.
export function recordRequests(page) {
  const seen = [];
  seen.errors = [];
  page.on("pageerror", e => seen.errors.push(String(e)));
  page.on("request", req => {
    const u = new URL(req.url());
    seen.push({method: req.method(), path: u.pathname, query: u.searchParams, body: req.postData(), host: u.host});
  });
  return seen;
}

// Every toast message the page shows, in order, collected from the start of the page.
export async function recordToasts(page) {
  await page.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver(list => {
      for (const m of list) {
        if (m.target.id !== "toastMsg" || !m.addedNodes.length) continue;
        window.__toasts.push(Array.from(m.addedNodes, n => n.outerHTML ?? n.textContent).join(""));
      }
    }).observe(document, {subtree: true, childList: true});
  });
  return () => page.evaluate(() => window.__toasts.slice());
}

// Answers an endpoint with a JSON value (or a function of the request giving one) in place of the server.
export async function stub(page, pathname, reply) {
  await page.route(url => new URL(url).pathname === pathname, async (route, req) => {
    const v = typeof reply === "function" ? await reply(req) : reply;
    if (v && v.__status) return route.fulfill({status: v.__status, contentType: "text/plain", body: v.body || ""});
    await route.fulfill({status: 200, contentType: "application/json", body: JSON.stringify(v)});
  });
}

// Loads the page with its configuration object changed by `edit` before the script sees it.
export async function editConfig(page, edit) {
  await page.route(url => new URL(url).pathname === "/", async route => {
    const res = await route.fetch();
    const html = await res.text();
    const m = html.match(/const CONFIG = (\{.*?\});\n/);
    if (!m) throw new Error("no configuration object in the page");
    const cfg = edit(JSON.parse(m[1]));
    await route.fulfill({response: res, body: html.replace(m[1], JSON.stringify(cfg))});
  });
}

// Waits on the test's own clock until check() (which may be async) holds; fails after ms.
export async function waitUntil(check, what, ms = 20000) {
  for (const end = Date.now() + ms; !(await check());) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise(r => setTimeout(r, 10));
  }
}

// Waits until the page looks as it will stay: its font in, its images decoded, and every transition
// or animation that has an end run to it. None of these run on the page's (perhaps installed) clock.
export async function resting(page) {
  const settled = page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all(Array.from(document.images, i => i.decode().catch(() => {})));
    const ending = document.getAnimations()
      .filter(a => a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map(a => a.finished.catch(() => {})));
  });
  // an image whose request never ends would hold the screenshot for ever
  await Promise.race([settled, new Promise(r => setTimeout(r, 5000).unref())]);
}

// A screenshot of the page at rest, not of a moment in one of its transitions.
export async function shot(page, name) {
  await resting(page);
  return page.screenshot({path: path.join(SHOTS, name), fullPage: true});
}

// Offers a file of the laptop's that lies outside the data folder: beside it, named after it and
// suffix, holding data. Its path, for the test to remove.
export async function shareBeside(kivo, suffix, data) {
  const at = path.join(kivo.dir, "..", path.basename(kivo.dir) + suffix);
  fs.writeFileSync(at, data);
  await json("POST", `/api/share?k=${kivo.key}`, {body: JSON.stringify([at])});
  return at;
}
