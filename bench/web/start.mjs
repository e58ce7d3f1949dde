// The app's start beside a bare WebKitGTK window, in one run.
//
//   node bench/web/start.mjs [--runs 3] [--markdown FILE] [--shots DIR]
//
// Runs itself under apps/console/tests/in_display.sh (a network namespace of
// its own, so 127.0.0.1:7400 is free, an Xvfb and a session bus). kiv-console
// (KIV_CONSOLE_BINARY, default build/bin/kiv-console) starts with folders of
// its own whose embedded hub already has an admin, so the page shows the
// sign-in form; its start is from exec to both the window drawn (its middle
// holds 64 colours, kiv-bench-window-shown) and the page's console connected
// to its hub (the hub's "console connected" line). The bare window
// (kiv-bench-bare-webkit) loads a local page as large as the app's page with
// the scripts and styles it loads (web/dist), timed from exec to drawn. Each
// starts twice on the same folders: the first start (fresh folders) and the
// second (warm caches); app and bare take turns, and each row is the median
// of --runs pairs. --shots keeps the screen at the moment each window counted
// as drawn (ImageMagick's import), to see what was timed. KIV_BENCH_BUILD
// names the folder with the two bench programs (default build-bench).
import { spawn, spawnSync } from "node:child_process";
import { accessSync, appendFileSync, constants, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { RealHub } from "../../web/e2e/realHub.mjs";
import { RawConsole } from "../../web/e2e/support.mjs";
import { runInside } from "./ownWorld.mjs";
import { START_HEAD, judgeRatio, markdownRow, median, parseOptions, step, targetText } from "./measures.mjs";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const options = (() => {
  try {
    return parseOptions(process.argv.slice(2), { runs: 3, markdown: "", shots: "" });
  } catch (e) {
    console.error(`start: ${e.message}`);
    process.exit(2);
  }
})();

if (!process.env.KIV_IN_NAMESPACE) {
  await runInside(join(repo, "apps", "console", "tests", "in_display.sh"), [process.execPath, ...process.argv.slice(1)], {});
}

function program(path, hint) {
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`${path} not found; build it or set ${hint}`);
  }
  return path;
}
const benchBin = join(process.env.KIV_BENCH_BUILD || join(repo, "build-bench"), "bin");
const benchProgram = (name) => program(join(benchBin, name), "KIV_BENCH_BUILD");
const ADMIN = { name: "Ann", pin: "246813" };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowNs = () => process.hrtime.bigint();
const msSince = (t0, t1) => Number(t1 - t0) / 1e6;


function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.once("exit", (code) => resolve(code)));
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await exited(child);
  clearTimeout(timer);
}

// Lines of a child's output as they come, each with the monotonic time it arrived.
function lines(stream) {
  const got = [];
  const waiters = [];
  let rest = "";
  stream.on("data", (chunk) => {
    const at = nowNs();
    const parts = (rest + chunk).split("\n");
    rest = parts.pop();
    for (const text of parts) {
      got.push({ text, at });
      for (const w of [...waiters]) if (w.test(text)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve({ text, at });
      }
    }
  });
  return {
    all: got,
    next: (test) => {
      const found = got.find((l) => test(l.text));
      return found ? Promise.resolve(found) : new Promise((resolve) => waiters.push({ test, resolve }));
    },
  };
}

// The bytes the app's page loads before it can draw: index.html and its scripts and styles.
function appPageBytes() {
  const dist = join(repo, "web", "dist");
  let bytes = statSync(join(dist, "index.html")).size;
  for (const f of readdirSync(join(dist, "assets"))) if (/\.(js|css)$/.test(f)) bytes += statSync(join(dist, "assets", f)).size;
  return bytes;
}

// A sign-in form drawn with a style sheet and a script, padded with script the
// engine parses to the app page's size.
function barePage(bytes) {
  const head = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>bare</title><style>
body{margin:0;height:100vh;display:grid;place-items:center;font:15px system-ui,sans-serif;background:linear-gradient(#eef2f8,#dfe6f1);color:#1d2433}
form{width:360px;padding:32px;border-radius:16px;background:#fff;box-shadow:0 8px 30px rgba(20,40,80,.15)}
h1{font-size:22px;margin:12px 0 20px}label{display:block;margin:12px 0 4px;color:#4a5568}
input{width:100%;box-sizing:border-box;padding:10px;border:1px solid #c8d0dc;border-radius:8px;font:inherit}
button{margin-top:20px;width:100%;padding:11px;border:0;border-radius:8px;background:#2f6fd6;color:#fff;font:inherit;font-weight:600}
</style></head><body><form><svg width="48" height="48" viewBox="0 0 48 48"><defs><linearGradient id="g"><stop offset="0" stop-color="#2f6fd6"/><stop offset="1" stop-color="#18a77a"/></linearGradient></defs><circle cx="24" cy="24" r="22" fill="url(#g)"/></svg>
<h1>Log in to the lab</h1><label>Name<input autocomplete="off"></label><label>PIN<input type="password"></label><button type="button">Log In</button></form><script>`;
  const tail = "document.querySelector('input').focus();</script></body></html>";
  const parts = [];
  let size = Buffer.byteLength(head) + Buffer.byteLength(tail);
  for (let i = 0; size < bytes; i++) {
    const f = `function f${i}(a,b){const c=a*${i % 97}+b;return c>${i}?[c,a,b]:{a,b,c}}\n`;
    parts.push(f);
    size += f.length;
  }
  return head + parts.join("") + tail;
}

// HOME and the XDG folders under `root`, so each pair of starts begins fresh.
function ownFolders(root) {
  const env = {};
  for (const [name, sub] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_CACHE_HOME", "cache"]]) {
    mkdirSync(join(root, sub), { recursive: true });
    env[name] = join(root, sub);
  }
  return env;
}

// The app's folders, its embedded hub's data already holding the admin.
async function appFolders(root) {
  const env = ownFolders(root);
  const hub = new RealHub();
  hub.dataDir = join(env.XDG_DATA_HOME, "org.talvekkiv.console", "hub");
  try {
    await step("set up the embedded hub's admin", 60, async () => {
      await hub.start({ devCode: false });
      const raw = await RawConsole.open(hub);
      await raw.setUp({ ...ADMIN, lab: "Bench lab" });
      raw.close();
    });
  } finally {
    await hub.dispose();
  }
  return env;
}

let shots = 0;

// One start: exec, then the window drawn and (for the app) its page's console connected.
async function oneStart(kind, env, page) {
  const title = kind === "app" ? "Talvek Kiv" : "kiv-bench-bare-webkit";
  const watch = spawn(benchProgram("kiv-bench-window-shown"), [title, "64", "60000"],
    { stdio: ["ignore", "pipe", "inherit"] });
  const watched = lines(watch.stdout);
  let child;
  try {
    await step(`${kind}: the window watch ready`, 15, () => watched.next((t) => t.startsWith("ready ")));
    const wallAtExec = Date.now();
    const t0 = nowNs();
    child = kind === "app"
      ? spawn(program(process.env.KIV_CONSOLE_BINARY || join(repo, "build", "bin", "kiv-console"), "KIV_CONSOLE_BINARY"), [], {
        env: { ...process.env, ...env, KIV_REPORT_URL: "off" }, stdio: ["ignore", "pipe", "pipe"] })
      : spawn(benchProgram("kiv-bench-bare-webkit"), [page], {
        env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    const out = lines(child.stdout);
    lines(child.stderr);
    const drawn = await step(`${kind}: the window drawn`, 65, async () => {
      const d = await Promise.race([
        watched.next((t) => t.startsWith("drawn ")),
        exited(watch).then((c) => { throw new Error(`the window watch ended with ${c}`); }),
        exited(child).then((c) => { throw new Error(`${kind} ended with ${c}`); }),
      ]);
      return msSince(t0, BigInt(d.text.split(" ")[1]));
    });
    if (options.shots) {
      mkdirSync(options.shots, { recursive: true });
      spawnSync("import", ["-window", "root", join(options.shots, `${kind}-${++shots}.png`)]);
    }
    const result = { drawn, ready: drawn };
    if (kind === "app") {
      // The hub's own time stamp on the line, against the wall clock at exec.
      const line = await step("app: the page's console connected to its hub", 60, () => out.next((t) => t.includes("console connected")));
      const stamp = Date.parse(line.text.slice(0, line.text.indexOf("Z") + 1));
      result.connected = Number.isFinite(stamp) ? stamp - wallAtExec : msSince(t0, line.at);
      result.ready = Math.max(drawn, result.connected);
    }
    return result;
  } finally {
    await stop(child);
    await stop(watch);
  }
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "kiv-bench-start-"));
  try {
    const bytes = appPageBytes();
    const page = join(scratch, "bare.html");
    writeFileSync(page, barePage(bytes));
    console.error(`start page bytes (app, bare): ${bytes} ${readFileSync(page).length}`);
    const samples = { app: { first: [], second: [] }, bare: { first: [], second: [] } };
    for (let i = 0; i < options.runs; i++) {
      const order = i % 2 === 0 ? ["app", "bare"] : ["bare", "app"];
      for (const kind of order) {
        const root = join(scratch, `${kind}-${i}`);
        const env = kind === "app" ? await appFolders(root) : ownFolders(root);
        for (const which of ["first", "second"]) {
          console.error(`window: start ${kind} ${which} ${i + 1} start`);
          const r = await oneStart(kind, env, page);
          console.error(`window: start ${kind} ${which} ${i + 1} end`);
          const extra = r.connected === undefined ? "" : ` (drawn ${Math.round(r.drawn)} ms, console connected ${Math.round(r.connected)} ms)`;
          console.error(`start ${kind} ${which}: ${Math.round(r.ready)} ms${extra}`);
          samples[kind][which].push(r);
          await sleep(500);
        }
        rmSync(root, { recursive: true, force: true });
      }
    }
    const rows = [];
    for (const which of ["first", "second"]) {
      const app = median(samples.app[which].map((r) => r.ready));
      const bare = median(samples.bare[which].map((r) => r.ready));
      const { ratio, met } = judgeRatio(app, bare, { atMost: 1.5 });
      const drawn = Math.round(median(samples.app[which].map((r) => r.drawn)));
      const connected = Math.round(median(samples.app[which].map((r) => r.connected)));
      rows.push({
        measure: `${which === "first" ? "first start (fresh folders)" : "second start (warm caches)"}: exec → sign-in form drawn and its hub answering (drawn ${drawn} ms, connected ${connected} ms)`,
        product: app, baseline: bare, ratio, targetText: targetText({ atMost: 1.5 }), met, unit: "ms", digits: 0,
      });
    }
    const table = [...START_HEAD, ...rows.map(markdownRow)].join("\n");
    console.log(table);
    if (options.markdown) appendFileSync(options.markdown, `${table}\n`);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (e) {
  console.error(`start: ${e.message}`);
  process.exit(1);
}
