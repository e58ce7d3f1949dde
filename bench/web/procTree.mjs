// A browser's renderer processes and their main threads, read from /proc.
import { readdirSync, readFileSync } from "node:fs";
import { cpuTicksFromStat, parentFromStat, rssFromStatus } from "./measures.mjs";

const read = (path) => {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return null;
  }
};

function parents() {
  const map = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = read(`/proc/${name}/stat`);
    const ppid = stat && parentFromStat(stat);
    if (ppid !== null) map.set(Number(name), ppid);
  }
  return map;
}

export function childrenOf(pid) {
  return [...parents()].filter(([, ppid]) => ppid === pid).map(([child]) => child);
}

function descendants(root) {
  const map = parents();
  const out = [];
  const todo = [root];
  while (todo.length) {
    const p = todo.pop();
    for (const [child, ppid] of map) if (ppid === p) {
      out.push(child);
      todo.push(child);
    }
  }
  return out;
}

export const commandLine = (pid) => (read(`/proc/${pid}/cmdline`) ?? "").split("\0");

// The main thread's CPU ticks (its tid is the pid), or null once it ended.
export function mainThreadTicks(pid) {
  const stat = read(`/proc/${pid}/task/${pid}/stat`);
  return stat ? cpuTicksFromStat(stat) : null;
}

export function rss(pid) {
  const status = read(`/proc/${pid}/status`);
  return status ? rssFromStatus(status) : null;
}

// Main-thread ticks of each renderer under `root` now.
export function rendererTicks(root) {
  const out = new Map();
  for (const pid of descendants(root)) {
    // Zygote children rewrite their command line into one string.
    if (!commandLine(pid).join(" ").includes("--type=renderer")) continue;
    const ticks = mainThreadTicks(pid);
    if (ticks !== null) out.set(pid, ticks);
  }
  return out;
}

// The renderer that worked the most since `before` (rendererTicks): the open
// page's, against a spare renderer kept ready and one of a page just closed.
export function busiestSince(root, before) {
  let best = null;
  for (const [pid, ticks] of rendererTicks(root)) {
    const worked = ticks - (before.get(pid) ?? ticks);
    if (best === null || worked > best.worked) best = { pid, worked };
  }
  return best?.pid ?? null;
}
