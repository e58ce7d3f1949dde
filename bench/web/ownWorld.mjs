// Runs this program again inside a world of its own (a network namespace, or
// the display script) and ends with it: a signal to this process goes on to
// the one inside, which ends everything it started.
import { spawn } from "node:child_process";

export async function runInside(command, args, env) {
  const child = spawn(command, args, { stdio: "inherit", env: { ...process.env, ...env } });
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => child.kill(signal));
  const status = await new Promise((resolve) => {
    child.once("error", (e) => {
      console.error(`${command}: ${e.message}`);
      resolve(1);
    });
    child.once("exit", (code, signal) => resolve(code ?? (signal ? 128 : 1)));
  });
  process.exit(status);
}

// A loopback-only network namespace, as the end-to-end suite makes one.
export function inLoopbackNamespace(marker) {
  return runInside("unshare", [
    "--net", "sh", "-c", 'ip link set lo up && ip route add default dev lo && exec "$0" "$@"',
    process.execPath, ...process.argv.slice(1),
  ], { [marker]: "1", DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/kiv-bench" });
}
