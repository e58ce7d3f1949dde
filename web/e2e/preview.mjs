// What the end-to-end suite and the guide's pictures both run in: a network
// namespace of their own with only loopback, and `vite preview` of the built
// page on 127.0.0.1:5173.
import { spawn, spawnSync } from "node:child_process";
import { request } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const vite = join(web, "node_modules", ".bin", "vite");

// Runs this program again inside a fresh loopback-only namespace (`env` added to
// its environment) and exits with its status. Returns inside the namespace, or
// after a warning from `who` where none can be made.
export function enterLoopbackNamespace(who, env = {}) {
  if (process.env.KIV_E2E_NETNS) return;
  if (spawnSync("unshare", ["--net", "true"]).status === 0) {
    const r = spawnSync(
      "unshare",
      ["--net", "sh", "-c", 'ip link set lo up && ip route add default dev lo && exec "$0" "$@"', process.execPath, ...process.argv.slice(1)],
      { stdio: "inherit", env: { ...process.env, KIV_E2E_NETNS: "1", ...env, DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/kiv-e2e" } },
    );
    process.exit(r.status ?? 1);
  }
  console.warn(`${who}: cannot make a network namespace; using the shared loopback`);
}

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

// Builds the page (exiting with vite's status when that fails) and starts
// serving it; `ready` settles once it answers, or fails after 30 s.
export function buildAndPreview() {
  const build = spawnSync(vite, ["build", "--logLevel", "warn"], { cwd: web, stdio: "inherit" });
  if (build.status !== 0) process.exit(build.status ?? 1);
  const preview = spawn(vite, ["preview", "--host", "127.0.0.1", "--port", "5173", "--strictPort"], {
    cwd: web,
    stdio: ["ignore", "ignore", "inherit"],
  });
  const ready = (async () => {
    const deadline = Date.now() + 30_000;
    while (!(await answers())) {
      if (Date.now() > deadline || preview.exitCode !== null) throw new Error("vite preview did not start");
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  ready.catch(() => {}); // awaited by the caller inside its try
  return { ready, stop: () => preview.kill("SIGTERM") };
}
