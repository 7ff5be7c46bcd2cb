// A phone's browser fetches a folder, and a selection of rows, as one zip: through the folder's
// own link, and through the page's selection, each saved by the browser as a download.
import assert from "node:assert/strict";
import {spawnSync} from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {PHONE_VIEWPORT, launch, phoneAddrSkip, shot, startKivo} from "./helpers.mjs";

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
