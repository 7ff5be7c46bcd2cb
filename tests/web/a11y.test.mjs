// Both views checked by axe-core, used with the keyboard alone, and laid out on a 320 px phone
// zoomed to 200 %.
import assert from "node:assert/strict";
import fs from "node:fs";
import {createRequire} from "node:module";
import {after, before, describe, test} from "node:test";
import {LAPTOP_VIEWPORT, PHONE_VIEWPORT, launch, phoneAddrSkip, request, shareBeside, shot, startKivo, stub} from "./helpers.mjs";

const skip = await phoneAddrSkip();
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// The serious and critical findings, one line each.
async function axe(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({path: AXE});
  const r = await page.evaluate(() => window.axe.run(document, {resultTypes: ["violations"]}));
  return r.violations.filter(v => v.impact === "serious" || v.impact === "critical")
    .map(v => `${v.id}: ${v.nodes.map(n => n.target.join(" ")).join(", ")}`);
}

// Presses Tab from the top of the page to its end; returns a label for each control it reached.
async function tabRound(page, limit = 80) {
  await page.click(".brand");
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      e.dataset.tabbed = "1";
      return e.id || e.getAttribute("title") || e.getAttribute("aria-label") || e.textContent.trim();
    });
    if (at === null || seen.includes(at)) break;
    seen.push(at);
  }
  return seen;
}

// Every control a pointer can use that the keyboard never reached.
const unreached = page => page.evaluate(() =>
  Array.from(document.querySelectorAll("button, a[href], input:not([type=file]), textarea, summary, [role=switch]"))
    .filter(e => e.offsetParent !== null && !e.dataset.tabbed && e.getAttribute("role") !== "tab")
    .map(e => e.id || e.getAttribute("title") || e.textContent.trim()));

describe("accessibility", {skip, timeout: 90000}, () => {
  let kivo, browser, shared;

  before(async () => {
    kivo = await startKivo();
    browser = await launch();
    shared = await shareBeside(kivo, "-holiday photo with a long name.jpg", "jpeg");
    await request("POST", `/api/settings?k=${kivo.key}`, {body: JSON.stringify({clipboard: true, onboarded: false})});
    await request("POST", `/api/clip?k=${kivo.key}`, {phone: true, body: "a note from the phone"});
  });
  after(async () => {
    await browser?.close();
    await kivo?.stop();
    if (shared) fs.rmSync(shared, {force: true});
  });

  test("laptop view: no serious finding, every control by keyboard, the QR dialog takes focus and Esc", async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize(LAPTOP_VIEWPORT);
    await stub(page, "/api/status", {paired: false, phone: false, phoneName: ""});
    await page.goto(kivo.laptopURL);
    await page.locator("#onboard").waitFor();
    await page.locator("#list .empty").waitFor();
    await page.evaluate(() => Promise.all([pollLink(), pollClip(), pollStats(), pollOnboarding()]));
    for (const t of ["#tabIn", "#tabOut"]) {
      await page.click(t);
      assert.deepEqual(await axe(page), [], t);
    }
    // the light theme, as the system asks for it and as chosen in the settings over a dark system;
    // colours are read once the buttons' transitions to the new theme have ended
    const settled = () => page.waitForFunction(() => document.getAnimations().every(a => a.playState !== "running"));
    await page.emulateMedia({colorScheme: "light"});
    await settled();
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(245, 245, 247)");
    assert.deepEqual(await axe(page), [], "light, from the system");
    await page.emulateMedia({colorScheme: "dark"});
    await page.evaluate(() => applyTheme("light"));
    await settled();
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(245, 245, 247)");
    assert.deepEqual(await axe(page), [], "light, chosen");
    await page.evaluate(() => applyTheme("system"));
    await settled();
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(11, 12, 14)");
    assert.deepEqual(await page.$$eval("[role=tab]", ts => ts.map(t => t.getAttribute("aria-selected"))), ["false", "true"]);

    const reached = await tabRound(page);
    assert.ok(reached.includes("tabOut"), "the selected tab is in the tab order: " + reached);
    assert.deepEqual(await unreached(page), [], "reached: " + reached.join(", "));
    await page.focus("#tabOut");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tabIn");
    assert.equal(await page.getAttribute("#tabIn", "aria-selected"), "true");

    // the dialog: opened from the keyboard, it holds the focus until Esc gives it back
    await page.focus("#noApp");
    await page.keyboard.press("Enter");
    assert.ok(await page.locator("#qrModal").isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.id), "qrDone");
    assert.deepEqual(await axe(page), [], "with the dialog open");
    const inside = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      inside.push(await page.evaluate(() => document.getElementById("qrModal").contains(document.activeElement)));
    }
    assert.deepEqual(inside, [true, true, true, true], "Tab stays inside the dialog");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#qrModal").isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "noApp", "the focus goes back where it was");
    await page.click("#noApp");
    await page.click("#qrModal", {position: {x: 5, y: 5}});
    assert.equal(await page.locator("#qrModal").isVisible(), false, "a click beside the card closes it");
    await page.close();
  });

  test("phone view: no serious finding with its own uploads, clipboard and lost states; every control by keyboard", async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize(PHONE_VIEWPORT);
    // a small file goes whole, as "/api/put"
    const chunks = u => ["/api/chunk", "/api/put"].includes(new URL(u).pathname);
    await page.route(chunks, r => r.abort("connectionrefused"));
    await page.clock.install();
    await page.goto(kivo.phoneURL);
    await page.setInputFiles("#pick", {name: "stuck.txt", mimeType: "text/plain", buffer: Buffer.from("never arrives")});
    for (let i = 0; i < 25 && (await page.evaluate(() => jobs[0].state)) !== "failed"; i++) {
      await page.clock.runFor(2000);
      await new Promise(r => setTimeout(r, 20));
    }
    await page.unroute(chunks);
    await page.evaluate(() => { enqueue([new File(["fine"], "fine.txt")]); });
    for (let i = 0; i < 10 && (await page.evaluate(() => jobs[1].state)) !== "saved"; i++) {
      await page.clock.runFor(500);
      await new Promise(r => setTimeout(r, 20));
    }
    await page.clock.runFor(5000);  // past the moment the hero shows "Saved on"
    await page.evaluate(() => Promise.all([pollPhoneClip(), refresh(true)]));
    assert.deepEqual(await page.evaluate(() => jobs.map(j => j.state)), ["failed", "saved"]);
    assert.deepEqual(await axe(page), []);

    const reached = await tabRound(page);
    assert.ok(reached.includes("choose") && reached.includes("Try again") && reached.includes("Save to phone"), String(reached));
    assert.deepEqual(await unreached(page), [], "reached: " + reached.join(", "));
    await page.evaluate(() => setLost("gone"));
    assert.deepEqual(await axe(page), [], "laptop not reachable");
    await page.close();

    const fresh = await browser.context.newPage();
    await fresh.goto(kivo.phoneURL);
    await fresh.bringToFront();
    await fresh.focus("#choose");
    assert.equal(await fresh.evaluate(() => document.activeElement.id), "choose");
    const [chooser] = await Promise.all([fresh.waitForEvent("filechooser", {timeout: 20000}), fresh.locator("#choose").press("Enter")]);
    assert.ok(chooser.isMultiple(), "Choose files opens the picker from the keyboard");
    await fresh.close();
  });

  test("a 320 px phone at 200 % zoom: nothing scrolls sideways, nothing is cut", async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({width: 160, height: 420});
    await page.goto(kivo.phoneURL);
    await page.locator("#list .row").waitFor();
    await page.evaluate(() => { enqueue([new File(["x"], "a photo from the phone with a long name.heic")]); });
    await page.waitForFunction(() => jobs[0].state === "saved");
    await page.evaluate(() => render());
    const fit = await page.evaluate(() => {
      const cut = e => e.scrollWidth > e.clientWidth + 1;
      return {
        page: document.documentElement.scrollWidth,
        over: Array.from(document.querySelectorAll("main *")).filter(e => e.getBoundingClientRect().right > innerWidth + 0.5)
          .map(e => (e.id || e.className) + " " + Math.round(e.getBoundingClientRect().right)),
        choose: Math.round(document.getElementById("choose").getBoundingClientRect().right),
        cut: Array.from(document.querySelectorAll("#statusText, .det, .name, #heroTitle, #pcSend, #choose, #actLabel, #actName, #actMeta"))
          .filter(e => e.offsetParent !== null && cut(e)).map(e => e.id || e.className + " " + e.textContent),
      };
    });
    assert.ok(fit.page <= 160, `the page is ${fit.page}px wide: ${fit.over}`);
    assert.ok(fit.choose <= 160, `Choose files ends at ${fit.choose}px`);
    assert.deepEqual(fit.cut, []);
    await shot(page, "web-phone-zoom.png");
    await page.close();
  });
});
