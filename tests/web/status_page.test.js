// The status page in a real browser (Debian's chromium, headless) against a
// running 2-node testnet: it loads without console errors, shows the node's
// real index, follows new blocks from its WebSocket subscription, and finds
// a transaction sent by the test.
//
//   TARNWICK=build/test/node/cli/tarnwick node --test tests/web/
//
// Loopback only; ports from a random base, checked free; every wait bounded;
// every process stopped and the testnet directory removed, also on failure.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const {spawn, execFileSync} = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const {chromium} = require("playwright-core");

const TARNWICK = process.env.TARNWICK;
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const NODES = 2;
const WAIT_MS = 60000;

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

async function freeBase() {
  for (let attempt = 0; attempt < 50; ++attempt) {
    const base = 20000 + 2 * Math.floor(Math.random() * 15000);
    let free = true;
    for (let p = base; p < base + 2 * NODES; ++p) free = free && await portFree(p);
    if (free) return base;
  }
  throw new Error("no free ports");
}

async function rpc(port, method, params) {
  const response = await fetch("http://127.0.0.1:" + port + "/", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify({jsonrpc: "2.0", id: 1, method, params: params || []}),
  });
  const body = await response.json();
  if (body.error) throw new Error(method + ": " + body.error.message);
  return body.result;
}

async function until(what, check, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      // not yet
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 250));
  }
}

test("status page over a running testnet", {skip: !TARNWICK && "TARNWICK not set", timeout: 180000},
     async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-web-"));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-chromium-"));
  const children = [];
  let browser;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    for (const child of children) child.kill("SIGKILL");
    await Promise.all(children.map((c) => c.exitCode !== null || c.signalCode !== null ? null
        : new Promise((r) => c.once("exit", r))));
    fs.rmSync(dir, {recursive: true, force: true});
    fs.rmSync(profile, {recursive: true, force: true});
  });

  const base = await freeBase();
  execFileSync(TARNWICK, ["testnet", "--nodes", String(NODES), "--dir", dir, "--base-port",
                          String(base), "--height-interval", "1", "--genesis-delay", "10"]);
  for (let i = 0; i < NODES; ++i) {
    const child = spawn(TARNWICK, ["run", "--home", path.join(dir, "node" + i)],
                        {stdio: ["ignore", "ignore", "ignore"]});
    children.push(child);
  }
  const rpcPort = base + 1;
  await until("blocks", async () => (await rpc(rpcPort, "status")).index >= 3);

  // A fresh profile: the driver passes it as --user-data-dir.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.hostname !== "127.0.0.1") problems.push("request outside the node: " + r.url());
  });
  // The page's JSON-RPC calls and what its subscription is told.
  const calls = [];
  page.on("request", (r) => {
    if (r.method() !== "POST") return;
    try {
      calls.push(JSON.parse(r.postData()).method);
    } catch (e) {
      calls.push("?");
    }
  });
  const told = [];
  page.on("websocket", (ws) => {
    if (new URL(ws.url()).pathname !== "/ws") return;
    ws.on("framereceived", (frame) => {
      const message = JSON.parse(String(frame.payload));
      if (message.method === "subscription" && message.params.result.type === "block") {
        told.push(message.params.result);
      }
    });
  });
  await page.goto("http://127.0.0.1:" + rpcPort + "/", {timeout: WAIT_MS});

  // The index shown is the node's own.
  await until("the page's index", async () => {
    const shown = Number(await page.textContent("#index"));
    const real = (await rpc(rpcPort, "status")).index;
    return shown > 0 && Math.abs(real - shown) <= 1;
  });
  // It follows new blocks.
  const first = Number(await page.textContent("#index"));
  await until("a newer index on the page", async () =>
      Number(await page.textContent("#index")) >= first + 2);
  assert.ok(await page.locator("#blocks tr").count() > 0, "the block table is empty");
  // The tip's height and the clock's stand apart, with the peers beside them.
  assert.strictEqual(await page.textContent("#height + span"), "tip height");
  assert.strictEqual(await page.textContent("#clockHeight + span"), "clock height");
  await until("the clock height and the peers on the page", async () => {
    const clock = Number(await page.textContent("#clockHeight"));
    const tip = Number(await page.textContent("#height"));
    const peers = Number(await page.textContent("#peers"));
    return clock > 0 && clock >= tip - 1 && peers === NODES - 1;
  });
  assert.ok(await page.locator("#syncBox").isHidden(), "sync progress shown while in step");
  // How far finality is behind the tip: the node's final index and the gap.
  await until("the final index on the page", async () => {
    const shown = (await page.textContent("#final")).match(/^(\d+) \((\d+) behind\)$/);
    if (!shown) return false;
    const s = await rpc(rpcPort, "status");
    const final = Number(shown[1]), behind = Number(shown[2]);
    return final >= 1 && Math.abs(s.finalIndex - final) <= 8 && behind >= 0 &&
        Math.abs(s.index - s.finalIndex - behind) <= 8;
  });

  // ... from its subscription: once it follows it, blocks come from the
  // notifications, none is fetched, and the newest row is the newest told.
  await page.waitForSelector("body[data-live=yes]", {timeout: WAIT_MS});
  const callsBefore = calls.length;
  const toldBefore = told.length;
  const following = Number(await page.textContent("#index"));
  await until("two blocks told over the subscription", async () =>
      told.length >= toldBefore + 2 && Number(await page.textContent("#index")) >= following + 2);
  assert.deepStrictEqual(calls.slice(callsBefore).filter((m) => m !== "status"), []);
  await until("the newest told block on top of the table", async () =>
      await page.getAttribute("#blocks tr:first-child", "data-hash") === told[told.length - 1].hash,
      10000);

  // A transaction sent by the test is found through the search box.
  const key = "private_key.pem";
  const hash = execFileSync(TARNWICK, ["tx", "--rpc", "http://127.0.0.1:" + rpcPort,
                                       "--key", path.join(dir, "node0", key),
                                       "--data", "browser test"]).toString().trim();
  assert.match(hash, /^0x[0-9a-f]{64}$/);
  await until("the transaction in a block", async () => {
    const tx = await rpc(rpcPort, "getTransaction", [hash]);
    return tx && tx.blockHash;
  });
  await page.fill("#query", hash);
  await page.click("#search button");
  await until("the search result", async () =>
      /^Transaction, in block \d+ \(0x[0-9a-f]{8}…[0-9a-f]{6}\), \d+ confirmations, (final|not final yet)\.$/
          .test(await page.textContent("#searchResult")), 10000);

  assert.deepStrictEqual(problems, []);
});
