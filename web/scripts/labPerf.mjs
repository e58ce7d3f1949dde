// Profiles the lab screen under load: a real kiv-hub, simulated PCs sending a
// 320×200 picture every second, and the admin on the lab screen in Chromium at
// 1920×1080. Each window serves one built page folder (old and new alternate)
// and prints frames/s, the main thread's busy share, Log In → first and all
// in-view pictures, and Ctrl+A → "N selected".
//
//   node scripts/labPerf.mjs [--pcs 200] [--window 30] [--rounds 1] [--trace out.json] DIST [DIST...]
//
// Runs inside a loopback-only network namespace of its own, so the page can be
// served on 127.0.0.1:5173 (the origin the hub accepts) without meeting anyone.
import { createServer } from "node:http";
import { readFileSync, statSync, writeFileSync } from "node:fs";
import { extname, join, resolve, sep } from "node:path";
import { parseArgs } from "node:util";
import { enterLoopbackNamespace } from "../e2e/preview.mjs";
import { RealHub } from "../e2e/realHub.mjs";
import { makePng } from "../e2e/picture.mjs";
import { RawConsole, launchBrowser, logIn, pcsOnline, eventually } from "../e2e/support.mjs";

const { values: opts, positionals: dists } = parseArgs({
  allowPositionals: true,
  options: {
    pcs: { type: "string", default: "200" },
    window: { type: "string", default: "30" },
    rounds: { type: "string", default: "1" },
    trace: { type: "string" },
  },
});
if (dists.length === 0) {
  console.error("labPerf: give at least one built page folder (e.g. dist)");
  process.exit(2);
}
enterLoopbackNamespace("labPerf");

const PCS = Number(opts.pcs);
const WINDOW_S = Number(opts.window);
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".webp": "image/webp" };

// A static server for the folder being measured; `root` changes between windows.
let root = resolve(dists[0]);
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  let file = resolve(join(root, path));
  if (!file.startsWith(root + sep) && file !== root) file = join(root, "index.html");
  try {
    if (statSync(file).isDirectory()) file = join(file, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(5173, "127.0.0.1", r));

const step = async (what, promise, ms) => {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`labPerf: step "${what}" timed out after ${ms} ms`)), ms); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
};

const hub = await new RealHub().start();
let browser;
try {
  const raw = await RawConsole.open(hub);
  await raw.setUp({ lab: "Perf" });
  // The PCs' picture is 320×200 here; runAgents keeps a picture already written.
  writeFileSync(join(hub.dir, "picture.png"), makePng(320, 200));
  hub.pictureWritten = true;
  await step("pair PCs", hub.pairAgents({ count: PCS }), 120_000);
  await hub.runAgents({ count: PCS, args: ["--threads", "2"] });
  await step("PCs online", pcsOnline(raw, PCS, 120_000), 125_000);
  await raw.ask("start_class", { name: "Perf class" });
  browser = await launchBrowser();

  const results = [];
  for (let round = 0; round < Number(opts.rounds); round++) {
    for (const dist of dists) {
      root = resolve(dist);
      const r = await measure(dist, round);
      results.push(r);
      console.log(JSON.stringify(r));
    }
  }
  console.log("\n| build | frames/s | busy share | script s | Log In → first picture | Log In → all in view | Ctrl+A → selected | tiles on screen |");
  console.log("|---|---|---|---|---|---|---|---|");
  for (const r of results) {
    console.log(`| ${r.dist} | ${r.fps.toFixed(1)} | ${(r.busy * 100).toFixed(0)} % | ${r.script.toFixed(1)} | ${r.firstPicture} ms | ${r.allPictures} ms | ${r.ctrlA} ms | ${r.onScreen} |`);
  }
  if (Number(opts.rounds) > 1) {
    console.log("\nMedians over the rounds:\n\n| build | frames/s | busy share | Log In → all in view | Ctrl+A → selected |\n|---|---|---|---|---|");
    for (const dist of dists) {
      const mine = results.filter((r) => r.dist === dist);
      const m = (f) => median(mine.map(f));
      console.log(`| ${dist} | ${m((r) => r.fps).toFixed(1)} | ${(m((r) => r.busy) * 100).toFixed(0)} % | ${m((r) => r.allPictures)} ms | ${m((r) => r.ctrlA)} ms |`);
    }
  }
  raw.close();
} finally {
  await browser?.close();
  await hub.dispose();
  server.close();
}

async function measure(dist, round) {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const page = await context.newPage();
  // Where the first pictures wait: the page's first watch with PCs, the hub's first picture frame.
  const wire = {};
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      if (typeof payload === "string" && wire.watch === undefined && /"type":"watch","devices":\["/.test(payload)) wire.watch = Date.now();
      if (typeof payload === "string" && wire.login === undefined && payload.includes('"type":"login"')) wire.login = Date.now();
    });
    ws.on("framereceived", ({ payload }) => {
      if (typeof payload !== "string" && wire.picture === undefined) wire.picture = Date.now();
      if (typeof payload === "string" && wire.snapshot === undefined && payload.includes('"type":"snapshot"')) wire.snapshot = Date.now();
      if (typeof payload === "string" && wire.auth === undefined && payload.includes('"type":"auth"')) wire.auth = Date.now();
    });
  });
  const q = new URLSearchParams({ hub: hub.url, lang: "en" });
  await step("open page", page.goto(`http://127.0.0.1:5173/?${q}`), 30_000);
  await step("sign-in form", page.getByLabel("PIN", { exact: true }).waitFor(), 30_000);
  // Pictures reaching the page, stamped from the page's own clock.
  await page.evaluate(() => {
    window.__pics = [];
    const put = URL.createObjectURL;
    URL.createObjectURL = function (b) {
      window.__pics.push(performance.now());
      return put.call(URL, b);
    };
  });
  const t0 = await page.evaluate(() => performance.now());
  await logIn(page);
  const firstPicture = await step("first picture", page.waitForFunction(() => window.__pics.length > 0 && window.__pics[0]), 30_000);
  const first = (await firstPicture.jsonValue()) - t0;
  // Every tile that is on screen shows an <img>.
  const all = await step("all in-view pictures", page.waitForFunction(() => {
    const tiles = [...document.querySelectorAll(".tile[data-device]")].filter((t) => {
      const r = t.getBoundingClientRect();
      return r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
    });
    return tiles.length > 0 && tiles.every((t) => t.querySelector("img.thumb")) ? performance.now() : false;
  }, null, { polling: 20 }), 60_000);
  const allAt = (await all.jsonValue()) - t0;
  const onScreen = await page.evaluate(() => [...document.querySelectorAll(".tile[data-device]")].filter((t) => {
    const r = t.getBoundingClientRect();
    return r.bottom > 0 && r.top < innerHeight;
  }).length);
  await page.waitForTimeout(3000);

  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => {
    window.__frames = 0;
    const tick = () => { window.__frames++; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  if (opts.trace && round === 0) await browser.startTracing(page, { path: `${opts.trace}-${dists.indexOf(dist)}.json`, screenshots: false });
  const m0 = await metrics();
  const f0 = await page.evaluate(() => ({ n: window.__frames, t: performance.now(), pics: window.__pics.length }));
  await page.waitForTimeout(WINDOW_S * 1000);
  const f1 = await page.evaluate(() => ({ n: window.__frames, t: performance.now(), pics: window.__pics.length }));
  const m1 = await metrics();
  if (opts.trace && round === 0) await browser.stopTracing();
  const wall = m1.Timestamp - m0.Timestamp;
  const busy = (m1.TaskDuration - m0.TaskDuration) / wall;
  const script = m1.ScriptDuration - m0.ScriptDuration;

  // Ctrl+A → "N selected" in the header line, five times (Escape clears in between); the median.
  const ctrlAs = [];
  for (let i = 0; i < 5; i++) {
    ctrlAs.push(await page.evaluate((n) => new Promise((done) => {
      const start = performance.now();
      const want = `${n} selected`;
      const check = () => {
        if (document.querySelector(".lab-title p")?.textContent?.includes(want)) done(Math.round(performance.now() - start));
        else requestAnimationFrame(check);
      };
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "a", ctrlKey: true, bubbles: true }));
      requestAnimationFrame(check);
    }), PCS));
    await page.keyboard.press("Escape");
    await page.waitForTimeout(500);
  }
  const ctrlA = median(ctrlAs);
  await context.close();
  return {
    dist, round, pcs: PCS, fps: ((f1.n - f0.n) * 1000) / (f1.t - f0.t), busy, script,
    picturesPerSecond: ((f1.pics - f0.pics) * 1000) / (f1.t - f0.t), ctrlAs,
    firstPicture: Math.round(first), allPictures: Math.round(allAt), ctrlA, onScreen,
    wire: { auth: wire.auth - wire.login, snapshot: wire.snapshot - wire.login, watch: wire.watch - wire.login, picture: wire.picture - wire.login },
  };
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}
