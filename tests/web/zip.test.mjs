// A phone's browser fetches a folder, and a selection of rows, as one zip: through the folder's
// own link, and through the page's selection, each saved by the browser as a download. The phone
// that downloads sees its transfer again after reloading its page; another phone does not.
import assert from "node:assert/strict";
import {spawnSync} from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {PHONE_ADDR, PHONE_VIEWPORT, PORT, json, launch, phoneAddrSkip, request, shot, startKivo, waitUntil} from "./helpers.mjs";

const skip = await phoneAddrSkip() || (spawnSync("sh", ["-c", "command -v python3"]).status !== 0 && "needs python3");

// The member names of a zip and whether every member's CRC holds, as Python's zipfile reads it.
function readZip(file) {
  const r = spawnSync("python3", ["-c",
    "import sys, zipfile, json; z = zipfile.ZipFile(sys.argv[1]); " +
    "print(json.dumps({'names': sorted(z.namelist()), 'bad': z.testzip(), " +
    "'bytes': {n: z.read(n).decode('utf-8', 'replace') for n in z.namelist()}}))", file], {encoding: "utf8"});
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

describe("zips on the phone", {skip, timeout: 60000}, () => {
  let kivo, browser, page;

  before(async () => {
    kivo = await startKivo(dir => {
      fs.mkdirSync(path.join(dir, "Album", "ünï", "日本"), {recursive: true});
      fs.writeFileSync(path.join(dir, "Album", "ünï", "日本", "写真.jpg"), "jpeg bytes");
      fs.writeFileSync(path.join(dir, "Album", "empty.txt"), "");
      fs.writeFileSync(path.join(dir, "Album", ".hidden"), "never");
      fs.writeFileSync(path.join(dir, "notes.txt"), "some notes");
      fs.writeFileSync(path.join(dir, "other.txt"), "not selected");
    });
    browser = await launch();
    page = await browser.context.newPage();
    await page.setViewportSize(PHONE_VIEWPORT);
    await page.goto(kivo.phoneURL);
    await page.locator("#list .row", {hasText: "Album"}).waitFor();
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
  });

  test("a folder's row saves the folder as a zip", async () => {
    const link = page.locator("#list .row", {hasText: "Album"}).locator("a[download]");
    assert.equal(await link.getAttribute("download"), "Album.zip");
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    assert.equal(download.suggestedFilename(), "Album.zip");
    const zip = readZip(await download.path());
    assert.equal(zip.bad, null);
    assert.deepEqual(zip.names, ["Album/empty.txt", "Album/ünï/日本/写真.jpg"]);
    assert.equal(zip.bytes["Album/ünï/日本/写真.jpg"], "jpeg bytes");
  });

  test("rows picked in the page download together as one zip, and the picking ends", async () => {
    assert.equal(await page.locator("#zipBar").isVisible(), true);
    await page.click("#zipPick");
    assert.equal(await page.textContent("#zipText"), "Tap items to select them");
    assert.equal(await page.locator("#zipGo").isDisabled(), true);
    await page.locator("#list .row", {hasText: "Album"}).locator(".name").click();
    await page.locator("#list .row", {hasText: "notes.txt"}).locator(".name").click();
    await page.locator("#list .row", {hasText: "other.txt"}).locator(".name").click();
    await page.locator("#list .row", {hasText: "other.txt"}).locator(".name").click();  // and off again
    assert.equal(await page.textContent("#zipText"), "2 selected");
    assert.equal(await page.locator("#list .row.zsel").count(), 2);
    await shot(page, "web-phone-zip.png");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#zipGo")]);
    assert.equal(download.suggestedFilename(), "Kivo selection.zip");
    const zip = readZip(await download.path());
    assert.equal(zip.bad, null);
    assert.deepEqual(zip.names, ["Album/empty.txt", "Album/ünï/日本/写真.jpg", "notes.txt"]);
    assert.equal(zip.bytes["notes.txt"], "some notes");
    assert.equal(await page.locator("#list .row.zsel").count(), 0);
    assert.equal(await page.textContent("#zipPick"), "Select");
  });

  test("download all holds every row", async () => {
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#zipAll")]);
    const zip = readZip(await download.path());
    assert.deepEqual(zip.names, ["Album/empty.txt", "Album/ünï/日本/写真.jpg", "notes.txt", "other.txt"]);
  });
});

// A download by the phone's browser that goes on at a few MB/s while its page reloads: the server
// tells phones apart by address and browser, so it comes from the phone's address with the page's
// User-Agent, as the browser's own download would.
function slowDownload(target, userAgent) {
  const req = http.request({host: PHONE_ADDR, port: PORT, path: target, localAddress: PHONE_ADDR, agent: false,
                            headers: {"User-Agent": userAgent}});
  req.on("response", res => {
    res.on("data", () => {
      res.pause();
      setTimeout(() => res.resume(), 20);
    });
  });
  req.on("error", () => {});
  req.end();
  return req;
}

describe("the hero of a phone that downloads", {skip, timeout: 60000}, () => {
  const UA_A = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36";
  const UA_B = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1";
  let kivo, browser, download;

  async function phonePage(userAgent) {
    const page = await browser.context.newPage();
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Network.setUserAgentOverride", {userAgent});
    await page.setViewportSize(PHONE_VIEWPORT);
    await page.goto(kivo.phoneURL);
    await page.locator("#list .row", {hasText: "film.bin"}).waitFor();
    return page;
  }

  before(async () => {
    kivo = await startKivo(dir => {
      // sparse: its bytes cost nothing, and at a few MB/s it outlasts the test
      fs.writeFileSync(path.join(dir, "film.bin"), "");
      fs.truncateSync(path.join(dir, "film.bin"), 8 * 1024 ** 3);
      fs.writeFileSync(path.join(dir, "notes.txt"), "some notes");
    });
    browser = await launch();
  });
  after(async () => {
    download?.destroy();
    await browser?.close();
    await kivo?.stop();
  });

  test("after a reload it shows its download again, and another phone keeps its own card", async () => {
    const phoneA = await phonePage(UA_A);
    const phoneB = await phonePage(UA_B);
    download = slowDownload(`/f/film.bin?k=${kivo.key}`, UA_A);
    const live = p => p.evaluate(() => entries.some(e => e.name === "film.bin" && e.state === "sending"));
    await waitUntil(() => live(phoneA), "phone A's list shows the send");
    // the page that started nothing itself learns after a reload that the send is its own
    await phoneA.reload();
    await phoneA.locator("#active").waitFor({state: "visible"});
    await waitUntil(async () => (await phoneA.textContent("#actLabel")).startsWith("Receiving from "), "phone A's hero");
    assert.equal(await phoneA.textContent("#actName"), "film.bin");
    await shot(phoneA, "web-phone-hero-reload.png");
    // phone B sees the same send in its list, and its hero stays its own
    await phoneB.reload();
    await waitUntil(() => live(phoneB), "phone B's list shows the send");
    await phoneB.evaluate(() => renderHero());
    assert.equal(await phoneB.locator("#idle").isVisible(), true);
    assert.equal(await phoneB.locator("#active").isVisible(), false);
  });
});

describe("a selection's zip across a restart", {skip, timeout: 30000}, () => {
  let kivo;
  before(async () => {
    kivo = await startKivo(dir => {
      fs.writeFileSync(path.join(dir, "notes.txt"), "some notes");
      fs.writeFileSync(path.join(dir, "more.txt"), "x".repeat(5000));
    });
  });
  after(async () => { await kivo?.stop(); });

  test("a download cut before the laptop's program restarted resumes after it to the same bytes", async () => {
    const sel = await json("POST", `/api/zip?k=${kivo.key}`, {phone: true, body: JSON.stringify(["notes.txt", "more.txt"]),
                                                              headers: {"Content-Type": "application/json"}});
    const whole = await request("GET", `${sel.url}&k=${kivo.key}`, {phone: true});
    assert.equal(whole.status, 200);
    await kivo.kill();
    await kivo.start();
    const cut = 1000;
    const rest = await request("GET", `${sel.url}&k=${kivo.key}`, {phone: true, headers: {Range: `bytes=${cut}-`, "If-Range": whole.headers.etag}});
    assert.equal(rest.status, 206);
    assert.equal(rest.headers.etag, whole.headers.etag);
    assert.ok(Buffer.concat([whole.body.subarray(0, cut), rest.body]).equals(whole.body));
  });
});
