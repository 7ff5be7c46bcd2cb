// A phone whose laptop goes away: the page must say so after a few failed refreshes, stop offering
// downloads it can't serve, and come back by itself once the laptop answers again.
import assert from "node:assert/strict";
import fs from "node:fs";
import {after, before, describe, test} from "node:test";
import {PHONE_VIEWPORT, launch, phoneAddrSkip, recordRequests, shareBeside, shot, startKivo, stub} from "./helpers.mjs";

const skip = await phoneAddrSkip();

describe("a phone that loses its laptop", {skip, timeout: 60000}, () => {
  let kivo, browser, shared;

  before(async () => {
    kivo = await startKivo();
    browser = await launch();
    shared = await shareBeside(kivo, "-offer.txt", "offered");
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
    if (shared) fs.rmSync(shared, {force: true});
  });

  const state = page => page.evaluate(() => ({
    pill: statusText.textContent, on: document.getElementById("status").classList.contains("on"),
    banner: lostBanner.hidden ? null : lostBanner.textContent,
    link: (() => { const a = document.querySelector("#list a[download]"); return !!a && a.offsetParent !== null; })(),
  }));

  test("the laptop stops: Can't reach after a few refreshes, and back by itself once it restarts", async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize(PHONE_VIEWPORT);
    const sent = recordRequests(page);
    let failed = 0;
    page.on("requestfailed", r => { if (new URL(r.url()).pathname === "/api/list") failed++; });
    await page.goto(kivo.phoneURL);
    await page.locator("#list a[download]").waitFor();
    const name = await page.evaluate(() => C.name);
    assert.deepEqual(await state(page), {pill: `Connected to ${name}`, on: true, banner: null, link: true});

    await kivo.kill();
    await page.waitForFunction(() => !lostBanner.hidden, null, {timeout: 15000});
    // the driver may hear of the last failure just after the page acted on it
    for (let i = 0; i < 6 && failed < 3; i++) await new Promise(r => setTimeout(r, 50));
    assert.ok(failed >= 3, `not after a single miss (${failed} failed refreshes)`);
    assert.deepEqual(await state(page), {
      pill: `Can't reach ${name}`, on: false, link: false,
      banner: `Can't reach ${name}.Kivo may be off on the laptop, or this phone left its network. Trying again…`,
    });
    await shot(page, "web-phone-unreachable.png");

    await kivo.start();
    await page.waitForFunction(() => lostBanner.hidden, null, {timeout: 10000});
    assert.deepEqual(await state(page), {pill: `Connected to ${name}`, on: true, banner: null, link: true});
    assert.deepEqual(sent.errors, [], "script errors");
    await page.close();
  });

  test("a key the laptop no longer knows asks for the QR code again", async () => {
    if (kivo.proc.exitCode !== null || kivo.proc.signalCode !== null) await kivo.start();
    const page = await browser.context.newPage();
    await stub(page, "/api/list", {__status: 403, body: "Forbidden"});
    await page.goto(kivo.phoneURL);
    await page.waitForFunction(() => !lostBanner.hidden);
    const name = await page.evaluate(() => C.name);
    assert.equal(await page.textContent("#lostBanner"), `This link no longer works.Scan the QR code on ${name} again.`);
    assert.equal(await page.textContent("#statusText"), `Can't reach ${name}`);
    await page.close();
  });
});
