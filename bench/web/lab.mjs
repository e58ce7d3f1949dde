// The lab screen under load, beside a bare page doing the same work, in one run.
//
//   node bench/web/lab.mjs [--sizes 40,200,500] [--window 60] [--windows 3] [--soak 10]
//                          [--settle 5] [--dist DIR] [--markdown FILE] [--trace DIR]
//
// In a loopback-only network namespace of its own: the built page on
// 127.0.0.1:5173 (vite preview), per lab size a fresh kiv-hub with N paired
// kiv-sim-agent PCs (state every second, a 320×200 picture each second while
// watched, a class running), Debian's Chromium at 1920×1080 signed in as the
// admin on the grid, and the bare page (bare.html, fed by bareServer.mjs).
// Hub and baseline windows alternate; each row is the median of the windows.
// `--soak M` (at N = 200; 0 leaves it out) samples heap after GC and the
// renderer's RSS every 30 s for M minutes. Figures go to standard error as
// "name: value unit" lines, the Markdown rows to standard output (and to
// --markdown FILE, appended). `--trace DIR` writes a Chromium performance trace
// of the 10 s before each steady window there (lab-N-kind-I.json), to open in
// DevTools' Performance panel. KIV_HUB_BINARY and KIV_SIM_AGENT_BINARY choose
// the programs (default build/bin).
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pngFromRows } from "../../web/e2e/picture.mjs";
import { DEV_PAIRING_CODE, RealHub, SIM_AGENT_BINARY } from "../../web/e2e/realHub.mjs";
import { RawConsole } from "../../web/e2e/support.mjs";
import { startBareServer } from "./bareServer.mjs";
import { INSTRUMENT } from "./instrument.mjs";
import { inLoopbackNamespace } from "./ownWorld.mjs";
import {
  TABLE_HEAD, busyShare, judge, judgeRatio, markdownRow, median, metricsByName, parseOptions, step, targetText,
} from "./measures.mjs";
import { busiestSince, mainThreadTicks, rendererTicks, rss } from "./procTree.mjs";
import { WEB, chromium } from "./webModules.mjs";

const options = (() => {
  try {
    return parseOptions(process.argv.slice(2), {
      sizes: [40, 200, 500], window: 60, windows: 3, soak: 10, settle: 5, dist: "", markdown: "", trace: "",
    });
  } catch (e) {
    console.error(`lab: ${e.message}`);
    process.exit(2);
  }
})();

if (!process.env.KIV_BENCH_LAB_NETNS) await inLoopbackNamespace("KIV_BENCH_LAB_NETNS");

const ADMIN = { name: "Ann", pin: "246813" };
const VIEWPORT = { width: 1920, height: 1080 };
const TICK_SECONDS = 1 / 100; // USER_HZ
const log = (name, value, unit = "") => console.error(`${name}: ${typeof value === "number" ? round(value) : value}${unit ? ` ${unit}` : ""}`);
const round = (v) => (Number.isFinite(v) ? Math.round(v * 1000) / 1000 : v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


// A 320×200 picture of a desktop: a gradient, windows and lines of "text" with
// some noise, so it weighs and decodes like a screen rather than a flat fill.
function screenPicture(width = 320, height = 200) {
  let seed = 7;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 24) & 15;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      let px = [40 + (y >> 1), 90 + (x >> 3), 160];
      const inWindow = x > 30 && x < 230 && y > 20 && y < 150;
      if (inWindow) px = y < 32 ? [60, 70, 90] : [245, 246, 248];
      if (inWindow && y > 40 && y % 9 < 3 && x < 60 + ((y * 37) % 150)) px = [30 + noise(), 30 + noise(), 40 + noise()];
      if (y > 186) px = [20, 24, 30];
      row.set([px[0] + noise(), px[1] + noise(), px[2] + noise()].map((v) => Math.min(255, v)), 1 + x * 3);
    }
    rows.push(row);
  }
  return pngFromRows(width, height, rows);
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.once("exit", (code) => resolve(code)));
}

// Everything this run started, ended in reverse order however it ends.
const world = [];
function own(what, stop) {
  world.push({ what, stop });
}
async function endAll() {
  while (world.length) {
    const { what, stop } = world.pop();
    try {
      await Promise.race([stop(), sleep(15_000).then(() => { throw new Error("did not end within 15 s"); })]);
    } catch (e) {
      console.error(`lab: stopping ${what}: ${e.message}`);
    }
  }
}
function ownChild(what, child) {
  own(what, async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited(child);
    clearTimeout(timer);
  });
}

function answers(url) {
  return new Promise((resolve) => {
    const req = request(url, { timeout: 1000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on("error", () => resolve(false));
    req.on("timeout", () => req.destroy());
    req.end();
  });
}

// The page built into a folder of the run's own (web/dist is left alone) and
// served where the hub accepts consoles from.
async function servePage(scratch) {
  const vite = join(WEB, "node_modules", ".bin", "vite");
  let dist = options.dist;
  if (dist && !existsSync(join(dist, "index.html"))) throw new Error(`--dist ${dist} holds no index.html`);
  if (!dist) {
    dist = join(scratch, "dist");
    await step("build the page", 300, async () => {
      const build = spawn(vite, ["build", "--logLevel", "warn", "--outDir", dist, "--emptyOutDir"], { cwd: WEB, stdio: ["ignore", "inherit", "inherit"] });
      ownChild("vite build", build);
      const code = await exited(build);
      if (code !== 0) throw new Error(`vite build exited with ${code}`);
    });
  }
  const preview = spawn(vite, ["preview", "--outDir", dist, "--host", "127.0.0.1", "--port", "5173", "--strictPort"], {
    cwd: WEB, stdio: ["ignore", "ignore", "inherit"],
  });
  ownChild("vite preview", preview);
  await step("serve the page on 127.0.0.1:5173", 30, async () => {
    while (!(await answers("http://127.0.0.1:5173/"))) {
      if (preview.exitCode !== null) throw new Error(`vite preview exited with ${preview.exitCode}`);
      await sleep(100);
    }
  });
}

// A fresh hub with N paired PCs online, reporting and sending pictures, and a class running.
async function startLab(n, picturePath) {
  const hub = await step(`start kiv-hub for ${n} PCs`, 30, () => new RealHub().start());
  own(`kiv-hub (${n} PCs)`, () => hub.dispose());
  const raw = await step("set up the admin", 30, async () => {
    const c = await RawConsole.open(hub);
    await c.setUp({ ...ADMIN, lab: "Bench lab" });
    return c;
  });
  own("the raw console", async () => raw.close());
  await step(`pair ${n} PCs`, 240, async () => {
    const pair = spawn(SIM_AGENT_BINARY(), [
      "pair", "--hub", `127.0.0.1:${hub.agentPort}`, "--state-dir", hub.agentsDir, "--code", DEV_PAIRING_CODE,
      "--count", String(n), "--duration", "230",
    ], { stdio: ["ignore", "ignore", "pipe"] });
    ownChild("kiv-sim-agent pair", pair);
    let err = "";
    pair.stderr.on("data", (d) => { err = (err + d).slice(-2000); });
    const code = await exited(pair);
    if (code !== 0) throw new Error(`kiv-sim-agent pair exited with ${code}: ${err}`);
  });
  const agents = spawn(SIM_AGENT_BINARY(), [
    "run", "--hub", `127.0.0.1:${hub.agentPort}`, "--state-dir", hub.agentsDir, "--count", String(n),
    "--picture", picturePath, "--thumb-size", "320x200", "--state-every", "1000", "--duration", "36000",
  ], { stdio: ["ignore", "ignore", "inherit"] });
  ownChild(`kiv-sim-agent run (${n} PCs)`, agents);
  await step(`${n} PCs online`, 120, async () => {
    for (;;) {
      if (agents.exitCode !== null) throw new Error(`kiv-sim-agent run exited with ${agents.exitCode}`);
      if (countOnline(raw) === n) return;
      await sleep(500);
    }
  });
  const started = await step("start the class", 15, () => raw.ask("start_class", { name: "Bench class" }));
  if (started.ok === false) throw new Error(`start_class refused: ${JSON.stringify(started)}`);
  // Its part is done: the page is then the hub's only console.
  raw.close();
  return { hub };
}

function countOnline(raw) {
  const online = new Set();
  for (const e of raw.events) {
    if (e.type !== "snapshot" && e.type !== "device") continue;
    for (const d of e.devices ?? [e.device]) if (d?.presence === "online") online.add(d.id); else if (d) online.delete(d.id);
  }
  return online.size;
}

// The sign-in round trip: a login request's answer on a console of its own.
async function signInRoundTrip(hub) {
  return step("time the sign-in round trip", 30, async () => {
    const c = await RawConsole.open(hub);
    try {
      const t = performance.now();
      await c.logIn(ADMIN.name, ADMIN.pin);
      return performance.now() - t;
    } finally {
      c.close();
    }
  });
}

async function newPage(browser) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(INSTRUMENT);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  return { context, page, cdp };
}

// The open page's renderer: the one that works over a second of pictures arriving.
async function pageRenderer() {
  const before = rendererTicks(process.pid);
  await sleep(1000);
  const pid = busiestSince(process.pid, before);
  if (!pid) throw new Error("no renderer process found");
  return pid;
}

async function heapAfterGc(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
}

const TRACE_CATEGORIES = [
  "devtools.timeline", "disabled-by-default-devtools.timeline", "disabled-by-default-devtools.timeline.frame",
  "blink", "cc", "viz", "gpu", "v8.execute", "benchmark", "toplevel", "loading",
];

// 10 s of Chromium's performance trace, taken before the window so that its
// own cost stays out of the window's figures.
async function traceBefore(page, name) {
  if (!options.trace) return;
  await step(`trace ${name}`, 60, async () => {
    const browser = page.context().browser();
    mkdirSync(options.trace, { recursive: true });
    await browser.startTracing(page, { path: join(options.trace, `${name}.json`), categories: TRACE_CATEGORIES });
    await sleep(10_000);
    await browser.stopTracing();
  });
  await sleep(2000);
}

// One steady window on an open page: CPU, busy share, frames, heap, nodes, pictures.
async function measureWindow({ page, cdp }, tiles, name) {
  await traceBefore(page, name);
  return step("the steady window", options.window + 60, async () => {
    const renderer = await pageRenderer();
    const heapStart = await heapAfterGc(cdp);
    const m0 = metricsByName((await cdp.send("Performance.getMetrics")).metrics);
    const ticks0 = mainThreadTicks(renderer);
    const frames0 = await page.evaluate(() => window.__bench.frames);
    const t0 = performance.now();
    await sleep(options.window * 1000);
    const m1 = metricsByName((await cdp.send("Performance.getMetrics")).metrics);
    const ticks1 = mainThreadTicks(renderer);
    const frames1 = await page.evaluate(() => window.__bench.frames);
    const wall = (performance.now() - t0) / 1000;
    const heapEnd = await heapAfterGc(cdp);
    const seen = await page.evaluate((sel) => ({
      onScreen: window.__bench.tilesOnScreen(sel),
      live: window.__bench.live.size,
      shown: window.__bench.picturesShown(),
    }), tiles);
    if (ticks0 === null || ticks1 === null) throw new Error("the renderer ended during the window");
    return {
      cpu: ((ticks1 - ticks0) * TICK_SECONDS) / wall,
      busy: busyShare(m0, m1, wall),
      fps: (frames1 - frames0) / wall,
      heapStart,
      heapEnd,
      nodes: m1.Nodes,
      rss: rss(renderer),
      ...seen,
    };
  });
}

const TILE = ".tile-grid .tile";
const summary = (page) => page.evaluate(() => document.querySelector("main.lab .lab-header")?.textContent ?? "");

// Arms a wait in the page, does `act`, and gives the time from the input's own
// time stamp to the frame that shows the result. The wait is in place before
// the input is sent: an evaluation sent alongside the input may run after it,
// and a wait that starts after the result is drawn finds it frames late.
async function timed(page, what, check, arg, stamp, act, ms = 15_000) {
  return step(what, ms / 1000 + 15, async () => {
    await page.evaluate(({ check, arg, ms }) => {
      const fn = new Function("arg", `return (${check})(arg)`);
      window.__bench.armed = window.__bench.until(() => fn(arg), ms);
    }, { check: check.toString(), arg, ms });
    await act();
    const at = await page.evaluate(() => window.__bench.armed);
    if (at === null) throw new Error(`step "${what}" did not happen within ${ms / 1000} s`);
    const from = await page.evaluate((s) => window.__bench[s], stamp);
    return at - from;
  });
}

async function productWindow(browser, lab, n, i) {
  const open = await newPage(browser);
  const { page } = open;
  try {
    await step("open the sign-in form", 30, async () => {
      await page.goto(`http://127.0.0.1:5173/?${new URLSearchParams({ hub: lab.hub.url, lang: "en" })}`);
      await page.getByLabel("Name", { exact: true }).fill(ADMIN.name);
      await page.getByLabel("PIN", { exact: true }).fill(ADMIN.pin);
    });
    const login = await timed(page, "Log In to every tile in view pictured",
      ({ n, tiles }) => (document.querySelector("main.lab .lab-header")?.textContent ?? "").includes(`${n} of ${n} PCs online`)
        && window.__bench.inViewPictured(tiles, "img.thumb") > 0,
      { n, tiles: TILE }, "lastClick",
      () => page.getByRole("button", { name: "Log In" }).click(), 60_000);
    lab.geom ??= await page.evaluate((tiles) => {
      const grid = document.querySelector(".tile-grid");
      const tile = document.querySelector(tiles);
      if (!grid || !tile) return null;
      const g = grid.getBoundingClientRect();
      const style = getComputedStyle(grid);
      const px = (v) => parseFloat(v) || 0;
      const columns = style.gridTemplateColumns.split(" ").filter(Boolean).length;
      return [
        g.left + px(style.paddingLeft), g.top + px(style.paddingTop), g.width - px(style.paddingLeft) - px(style.paddingRight),
        columns, tile.getBoundingClientRect().height, px(style.columnGap),
      ].map(Math.round);
    }, TILE);
    await sleep(options.settle * 1000);
    const w = await measureWindow(open, TILE, `lab-${n}-hub-${i}`);
    w.login = login;

    await page.locator("main.lab").click({ position: { x: 5, y: 5 } });
    w.selectAll = await timed(page, `Ctrl+A to "${n} selected"`,
      (text) => (document.querySelector("main.lab .lab-header")?.textContent ?? "").includes(text),
      `${n} selected`, "lastKey", () => page.keyboard.press("Control+a"));
    await page.keyboard.press("Escape");
    await step("the selection cleared", 15, async () => {
      while ((await summary(page)).includes("selected")) await sleep(50);
    });

    const search = page.getByLabel("Search PCs or students");
    await search.click();
    w.search = await timed(page, "one search letter to the filtered list",
      ({ tiles, letter }) => {
        const titles = [...document.querySelectorAll(`${tiles} .tile-title`)].map((t) => t.textContent);
        return titles.length > 0 && titles.every((t) => t.includes(letter));
      }, { tiles: TILE, letter: "7" }, "lastKey", () => search.press("7"));
    await search.fill("");
    await step("the search cleared", 15, async () => {
      while ((await page.locator(`${TILE} .tile-title`).first().textContent()) !== "student001") await sleep(50);
    });

    w.liveView = await timed(page, "double-click to the live view's larger picture",
      () => window.__bench.loaded(document.querySelector("img.live-img")), null, "lastDblClick",
      () => page.locator(TILE).first().dblclick());
    await page.keyboard.press("Escape");
    return w;
  } finally {
    await open.context.close();
  }
}

async function bareWindow(browser, bare, lab, n, i) {
  const open = await newPage(browser);
  const { page } = open;
  try {
    const at = await step("the bare page's first full paint", 60, async () => {
      const shown = page.waitForFunction(() => window.__bench && window.__bench.until, null, { timeout: 30_000 })
        .then(() => page.evaluate(() => window.__bench.until(() => window.__bench.inViewPictured(".grid .tile", "img") > 0, 30_000)));
      await page.goto(bare.url(n, lab.geom));
      return shown;
    });
    if (at === null) throw new Error("the bare page showed no full grid within 30 s");
    const firstPaint = at - (await page.evaluate(() => window.bareStarted));
    await sleep(options.settle * 1000);
    const w = await measureWindow(open, ".grid .tile", `lab-${n}-bare-${i}`);
    w.firstPaint = firstPaint;
    return w;
  } finally {
    await open.context.close();
  }
}

function logWindow(kind, n, w) {
  const p = `lab ${n} ${kind}`;
  log(`${p} main-thread cpu`, w.cpu * 100, "%");
  log(`${p} main-thread busy (task, script, layout, style)`,
    [w.busy.task, w.busy.script, w.busy.layout, w.busy.style].map((v) => `${round(v * 100)}%`).join(" "));
  log(`${p} frames`, w.fps, "/s");
  log(`${p} heap after gc (start, end)`, `${round(w.heapStart / 1e6)} ${round(w.heapEnd / 1e6)}`, "MB");
  log(`${p} dom nodes`, w.nodes);
  log(`${p} renderer rss`, w.rss / 1e6, "MB");
  log(`${p} tiles on screen`, w.onScreen);
  log(`${p} blob urls live, pictures shown`, `${w.live} ${w.shown}`);
  for (const k of ["login", "firstPaint", "selectAll", "search", "liveView"]) if (w[k] !== undefined) log(`${p} ${k}`, w[k], "ms");
}

function rowsFor(n, hubWs, bareWs, rtt) {
  const m = (list, f) => median(list.map(f));
  const rows = [];
  const ratioRow = (measure, product, baseline, target, unit, digits) => {
    const { ratio, met } = judgeRatio(product, baseline, target);
    rows.push({ n, measure, product, baseline, ratio, met: target ? met : null, targetText: targetText(target), unit, digits });
  };
  const loginBase = m(bareWs, (w) => w.firstPaint) + rtt;
  ratioRow("Log In → every tile in view pictured (baseline: first full paint + sign-in round trip)",
    m(hubWs, (w) => w.login), loginBase, { atMost: 1.5 }, "ms", 0);
  ratioRow("main-thread CPU, renderer main thread from /proc (% of a core)", m(hubWs, (w) => w.cpu * 100), m(bareWs, (w) => w.cpu * 100), { atMost: 1.2 }, "%", 0);
  ratioRow("main-thread busy, CDP task duration over wall time (%)", m(hubWs, (w) => w.busy.task * 100), m(bareWs, (w) => w.busy.task * 100), null, "%", 0);
  ratioRow("frames/s (requestAnimationFrame)", m(hubWs, (w) => w.fps), m(bareWs, (w) => w.fps), { atLeast: 0.9 }, "", 1);
  if (n === 200) {
    const fps = m(hubWs, (w) => w.fps);
    rows.push({ n, measure: "frames/s, absolute (idle machine only)", product: fps, targetText: "≥ 50/s", met: judge(fps, { atLeast: 50 }), digits: 1 });
  }
  ratioRow("JS heap after GC, window's end (MB)", m(hubWs, (w) => w.heapEnd / 1e6), m(bareWs, (w) => w.heapEnd / 1e6), null, "", 1);
  ratioRow("DOM nodes", m(hubWs, (w) => w.nodes), m(bareWs, (w) => w.nodes), null, "", 0);
  ratioRow("tiles on screen", m(hubWs, (w) => w.onScreen), m(bareWs, (w) => w.onScreen), null, "", 0);
  const blobs = (ws) => ws.map((w) => `${w.live}/${w.shown}`).join(", ");
  rows.push({
    n, measure: "live blob URLs / pictures shown, each window", product: blobs(hubWs), baseline: blobs(bareWs),
    targetText: "equal", met: hubWs.every((w) => w.live === w.shown),
  });
  for (const [key, measure] of [["selectAll", `Ctrl+A → "${n} selected" shown`], ["search", "one search letter → filtered list shown"], ["liveView", "double-click → live view's larger picture shown"]]) {
    const v = m(hubWs, (w) => w[key]);
    const max = Math.max(...hubWs.map((w) => w[key]));
    const target = n >= 500 ? { atMost: 100 } : null;
    rows.push({ n, measure: `${measure} (max ${Math.round(max)} ms)`, product: v, unit: "ms", digits: 0, targetText: target ? "≤ 100 ms" : "– (≤ 100 ms at 500)", met: target ? judge(v, target) : null });
  }
  return rows;
}

// Heap after GC and the renderer's RSS every 30 s on one signed-in page;
// minute 10 against minute 2 (or the run's last sample against its 2nd minute).
async function soak(browser, lab, n) {
  const open = await newPage(browser);
  const { page, cdp } = open;
  try {
    await step("open the sign-in form", 30, async () => {
      await page.goto(`http://127.0.0.1:5173/?${new URLSearchParams({ hub: lab.hub.url, lang: "en" })}`);
      await page.getByLabel("Name", { exact: true }).fill(ADMIN.name);
      await page.getByLabel("PIN", { exact: true }).fill(ADMIN.pin);
      await page.getByRole("button", { name: "Log In" }).click();
      await page.getByText(`${n} of ${n} PCs online`).first().waitFor({ timeout: 25_000 });
    });
    const renderer = await pageRenderer();
    const samples = [];
    const t0 = performance.now();
    for (let i = 1; i <= options.soak * 2; i++) {
      await sleep(Math.max(0, t0 + i * 30_000 - performance.now()));
      const s = await step(`soak sample at ${i * 30} s`, 60, async () => ({
        at: i * 30, heap: await heapAfterGc(cdp), rss: rss(renderer),
      }));
      log(`lab ${n} soak ${s.at} s heap after gc, renderer rss`, `${round(s.heap / 1e6)} ${round(s.rss / 1e6)}`, "MB");
      samples.push(s);
    }
    return samples;
  } finally {
    await open.context.close();
  }
}

function soakRows(n, samples) {
  const two = samples.find((s) => s.at === 120) ?? samples[0];
  const last = samples.at(-1);
  const rows = [];
  for (const [key, what] of [["heap", "JS heap after GC"], ["rss", "renderer RSS"]]) {
    const { ratio, met } = judgeRatio(last[key], two[key], { atMost: 1.1 });
    rows.push({
      n, measure: `${what}, minute ${last.at / 60} against minute ${two.at / 60} (MB)`, product: last[key] / 1e6,
      baseline: two[key] / 1e6, ratio, targetText: "≤ 1.1×", met, digits: 1,
    });
  }
  return rows;
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "kiv-bench-web-"));
  own("the scratch folder", async () => rmSync(scratch, { recursive: true, force: true }));
  const picture = screenPicture();
  const picturePath = join(scratch, "screen.png");
  writeFileSync(picturePath, picture);
  log("lab picture", `320x200 png, ${picture.length} bytes`);
  await servePage(scratch);
  const bare = await step("start the bare page's server", 10, () => startBareServer({ picture }));
  own("the bare page's server", () => bare.close());
  const browser = await step("launch Chromium", 60, () => chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--enable-precise-memory-info"],
  }));
  own("Chromium", () => browser.close());

  const table = [...TABLE_HEAD];
  const print = (rows) => {
    for (const r of rows) {
      const line = markdownRow(r);
      table.push(line);
      console.log(line);
    }
  };
  console.log(TABLE_HEAD.join("\n"));
  for (const n of options.sizes) {
    const mark = world.length;
    const lab = await startLab(n, picturePath);
    const rtt = median([await signInRoundTrip(lab.hub), await signInRoundTrip(lab.hub), await signInRoundTrip(lab.hub)]);
    log(`lab ${n} sign-in round trip`, rtt, "ms");
    const hubWs = [];
    const bareWs = [];
    for (let i = 0; i < options.windows; i++) {
      // Alternate which goes first, so neither always meets the machine in the same state.
      const order = i % 2 === 0 ? ["hub", "bare"] : ["bare", "hub"];
      for (const kind of order) {
        console.error(`window: lab ${n} ${kind} ${i + 1} start`);
        const w = kind === "hub" ? await productWindow(browser, lab, n, i + 1) : await bareWindow(browser, bare, lab, n, i + 1);
        console.error(`window: lab ${n} ${kind} ${i + 1} end`);
        logWindow(kind, n, w);
        (kind === "hub" ? hubWs : bareWs).push(w);
      }
    }
    print(rowsFor(n, hubWs, bareWs, rtt));
    if (n === 200 && options.soak > 0) print(soakRows(n, await soak(browser, lab, n)));
    // This size's hub and PCs end before the next size starts.
    while (world.length > mark) {
      const { what, stop } = world.pop();
      await stop().catch((e) => console.error(`lab: stopping ${what}: ${e.message}`));
    }
  }
  if (options.markdown) appendFileSync(options.markdown, `${table.join("\n")}\n`);
}

let status = 0;
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => {
  console.error(`lab: ${signal}, ending what it started`);
  endAll().finally(() => process.exit(130));
});
try {
  await main();
} catch (e) {
  console.error(`lab: ${e.message}`);
  status = 1;
} finally {
  await endAll();
}
process.exit(status);
