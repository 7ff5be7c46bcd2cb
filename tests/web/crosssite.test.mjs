// A page served from another port of this laptop, in the browser that holds Kivo's cookie, tries to
// act on Kivo: share a folder of its choosing, turn the clipboard bridge off. Every port of
// localhost is the same site, so the cookie goes along; Kivo must refuse and nothing may change.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {PORT, json, launch, startKivo} from "./helpers.mjs";

// The other page: a form that posts a JSON list as text/plain, and fetches that need no answer.
function attackerPage(target, secret) {
  const list = JSON.stringify([secret]);
  // a text/plain form sends name=value: the name opens the list, the value closes it
  const name = list.slice(0, -2), value = list.slice(-2);
  return `<!doctype html><title>elsewhere</title>
<form id="f" method="POST" action="${target}/api/share" enctype="text/plain">
<input type="hidden" name='${name}' value='${value}'></form>
<script>
async function forge() {
  const out = [];
  for (const [p, body] of [["/api/share", ${JSON.stringify(list)}], ["/api/settings", '{"clipboard":false}']]) {
    try {
      await fetch("${target}" + p, {method: "POST", mode: "no-cors", credentials: "include", body});
      out.push("sent");
    } catch (e) {
      out.push(String(e));
    }
  }
  return out;
}
</script>`;
}

describe("a page from another localhost port", {timeout: 60000}, () => {
  let kivo, browser, other, secret;
  const target = `http://localhost:${PORT}`;

  before(async () => {
    kivo = await startKivo();
    browser = await launch();
    secret = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-secret-"));
    fs.writeFileSync(path.join(secret, "private.txt"), "private");
    other = http.createServer((req, res) => {
      res.writeHead(200, {"Content-Type": "text/html"});
      res.end(attackerPage(target, secret));
    });
    await new Promise(r => other.listen(0, "127.0.0.1", r));
  });
  after(async () => {
    other?.close();
    await browser?.close();
    await kivo?.stop();
    if (secret) fs.rmSync(secret, {recursive: true, force: true});
  });

  const shared = async () => (await json("GET", `/api/list?k=${kivo.key}`)).filter(i => i.path === secret || i.name === path.basename(secret));
  const clipboardOn = async () => (await json("GET", `/api/settings?k=${kivo.key}`)).clipboard;

  test("its form and fetches change nothing, while Kivo's own page still acts", async () => {
    const page = await browser.context.newPage();
    // the user has Kivo open: the browser holds its cookie
    const opened = await page.goto(`${target}/?k=${kivo.key}`);
    assert.equal(opened.status(), 200);
    assert.equal(await clipboardOn(), true);

    const evil = await browser.context.newPage();
    await evil.goto(`http://localhost:${other.address().port}/`);
    assert.deepEqual(await evil.evaluate(() => forge()), ["sent", "sent"]);
    const [answer] = await Promise.all([evil.waitForNavigation(), evil.evaluate(() => document.getElementById("f").submit())]);
    assert.equal(answer.status(), 403);
    assert.deepEqual(await shared(), []);
    assert.equal(await clipboardOn(), true);

    // the same request from Kivo's own page goes through: the refusal is the other page's alone
    const own = await page.evaluate(async () => (await fetch("/api/settings", {method: "POST", body: '{"clipboard":false}'})).status);
    assert.equal(own, 200);
    assert.equal(await clipboardOn(), false);
    await evil.close();
    await page.close();
  });
});
