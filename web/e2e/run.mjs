// Runs the end-to-end suite: a fresh network namespace with only loopback, one
// `vite preview` of the built page on 127.0.0.1:5173, and the test files one
// after another, each driving Debian's Chromium against its own fake hub.
import { spawn, spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { request } from "node:http";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..");
const vite = join(web, "node_modules", ".bin", "vite");

if (!process.env.KIV_E2E_NETNS) {
  if (spawnSync("unshare", ["--net", "true"]).status === 0) {
    const r = spawnSync(
      "unshare",
      ["--net", "sh", "-c", 'ip link set lo up && ip route add default dev lo && exec "$0" "$@"', process.execPath, ...process.argv.slice(1)],
      { stdio: "inherit", env: { ...process.env, KIV_E2E_NETNS: "1", DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/kiv-e2e" } },
    );
    process.exit(r.status ?? 1);
  }
  console.warn("e2e: cannot make a network namespace; using the shared loopback");
}

const build = spawnSync(vite, ["build", "--logLevel", "warn"], { cwd: web, stdio: "inherit" });
if (build.status !== 0) process.exit(build.status ?? 1);

const preview = spawn(vite, ["preview", "--host", "127.0.0.1", "--port", "5173", "--strictPort"], {
  cwd: web,
  stdio: ["ignore", "ignore", "inherit"],
});

function answers() {
  return new Promise((resolve) => {
    const req = request({ host: "127.0.0.1", port: 5173, path: "/", timeout: 1000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on("error", () => resolve(false));
    req.on("timeout", () => req.destroy());
    req.end();
  });
}

let status = 1;
try {
  const deadline = Date.now() + 30_000;
  while (!(await answers())) {
    if (Date.now() > deadline || preview.exitCode !== null) throw new Error("vite preview did not start");
    await new Promise((r) => setTimeout(r, 100));
  }
  const files = readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => join(here, f));
  const only = process.argv.slice(2);
  const chosen = only.length ? files.filter((f) => only.some((o) => f.includes(o))) : files;
  const run = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...chosen], { cwd: web, stdio: "inherit" });
  status = run.status ?? 1;
} catch (e) {
  console.error(`e2e: ${e.message}`);
} finally {
  preview.kill("SIGTERM");
}
process.exit(status);
