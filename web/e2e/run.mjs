// Runs the end-to-end suite: a fresh network namespace with only loopback, one
// `vite preview` of the built page on 127.0.0.1:5173, and the test files one
// after another, each driving Debian's Chromium against its own fake hub.
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { buildAndPreview, enterLoopbackNamespace } from "./preview.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..");

enterLoopbackNamespace("e2e");
const preview = buildAndPreview();

let status = 1;
try {
  await preview.ready;
  const files = readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => join(here, f));
  const only = process.argv.slice(2);
  const chosen = only.length ? files.filter((f) => only.some((o) => f.includes(o))) : files;
  const run = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...chosen], { cwd: web, stdio: "inherit" });
  status = run.status ?? 1;
} catch (e) {
  console.error(`e2e: ${e.message}`);
} finally {
  preview.stop();
}
process.exit(status);
