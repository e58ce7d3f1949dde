// The arithmetic of the teacher's rows: medians of windows, ratios to the
// same run's baseline judged against a target, CPU and memory read from
// /proc, and the Markdown rows. No I/O here beyond what the caller passes in.

export function median(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// A target on the ratio product / baseline: { atMost: 1.2 } or { atLeast: 0.9 }.
// A missing or zero baseline gives no ratio, and so no verdict.
export function judgeRatio(product, baseline, target) {
  if (!Number.isFinite(product) || !Number.isFinite(baseline) || baseline <= 0) return { ratio: NaN, met: null };
  const ratio = product / baseline;
  return { ratio, met: judge(ratio, target) };
}

// A target on a figure itself: { atMost: 100 }, { atLeast: 50 }, { equals: 40 }.
export function judge(value, target) {
  if (!target || !Number.isFinite(value)) return null;
  if (target.atMost !== undefined) return value <= target.atMost;
  if (target.atLeast !== undefined) return value >= target.atLeast;
  if (target.equals !== undefined) return value === target.equals;
  return null;
}

export function targetText(target, unit = "×") {
  if (!target) return "–";
  if (target.atMost !== undefined) return `≤ ${target.atMost}${unit}`;
  if (target.atLeast !== undefined) return `≥ ${target.atLeast}${unit}`;
  if (target.equals !== undefined) return `= ${target.equals}`;
  return "–";
}

// Clock ticks of user and system time from a /proc/<pid>/stat or
// /proc/<pid>/task/<tid>/stat line. The name in parentheses may itself hold
// spaces and parentheses, so the fields are counted from the last ")".
export function cpuTicksFromStat(text) {
  const close = text.lastIndexOf(")");
  if (close < 0) return null;
  const fields = text.slice(close + 2).trim().split(/\s+/);
  // After the name: state(3) ppid … utime(14) stime(15), numbered from pid = 1.
  const utime = Number(fields[11]);
  const stime = Number(fields[12]);
  if (!Number.isFinite(utime) || !Number.isFinite(stime)) return null;
  return utime + stime;
}

// The parent pid from the same line, for walking a browser's process tree.
export function parentFromStat(text) {
  const close = text.lastIndexOf(")");
  if (close < 0) return null;
  const ppid = Number(text.slice(close + 2).trim().split(/\s+/)[1]);
  return Number.isInteger(ppid) ? ppid : null;
}

// Resident memory in bytes from /proc/<pid>/status ("VmRSS:   123456 kB").
export function rssFromStatus(text) {
  const m = /^VmRSS:\s+(\d+)\s+kB$/m.exec(text);
  return m ? Number(m[1]) * 1024 : null;
}

// The CDP Performance.getMetrics list as an object by name.
export function metricsByName(list) {
  const out = {};
  for (const { name, value } of list ?? []) out[name] = value;
  return out;
}

// Main-thread busy share over a window from two metric snapshots (seconds of
// task time over seconds of wall time), with its parts.
export function busyShare(start, end, wallSeconds) {
  const part = (name) => ((end[name] ?? 0) - (start[name] ?? 0)) / wallSeconds;
  return {
    task: part("TaskDuration"),
    script: part("ScriptDuration"),
    layout: part("LayoutDuration"),
    style: part("RecalcStyleDuration"),
  };
}

function figure(value, digits) {
  if (typeof value === "string") return value;
  if (!Number.isFinite(value)) return "–";
  return value.toLocaleString("en-US", { maximumFractionDigits: digits, minimumFractionDigits: 0 });
}

function verdict(met) {
  if (met === null || met === undefined) return "–";
  return met ? "met" : "**missed**";
}

// One row: | N | measure | product | baseline | ratio | target | met |.
// `row.ratio` absent: the target is on the product's figure itself.
export function markdownRow(row) {
  const digits = row.digits ?? 1;
  const product = `${figure(row.product, digits)}${row.unit ? ` ${row.unit}` : ""}`;
  const baseline = row.baseline === undefined ? "–" : `${figure(row.baseline, digits)}${row.unit ? ` ${row.unit}` : ""}`;
  const ratio = row.ratio === undefined ? "–" : `${figure(row.ratio, 2)}×`;
  const first = row.n === undefined ? "" : `| ${row.n} `;
  return `${first}| ${row.measure} | ${product} | ${baseline} | ${ratio} | ${row.targetText ?? "–"} | ${verdict(row.met)} |`;
}

export const TABLE_HEAD = [
  "| PCs | measure | lab screen | baseline (same run) | ratio | target | met |",
  "|---|---|---|---|---|---|---|",
];

export const START_HEAD = [
  "| measure | kiv-console | bare WebKitGTK window (same run) | ratio | target | met |",
  "|---|---|---|---|---|---|",
];

// "--sizes 40,200 --window 10" style options into an object, with defaults.
export function parseOptions(argv, defaults) {
  const out = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!arg.startsWith("--")) throw new Error(`unexpected argument ${JSON.stringify(arg)}`);
    const key = arg.slice(2);
    if (!(key in defaults)) throw new Error(`unknown option ${arg}`);
    const kind = typeof defaults[key];
    if (kind === "boolean") {
      out[key] = true;
      continue;
    }
    const value = argv[++i];
    if (value === undefined) throw new Error(`${arg} needs a value`);
    if (Array.isArray(defaults[key])) {
      out[key] = value.split(",").filter(Boolean).map(Number);
      if (out[key].some((n) => !Number.isInteger(n) || n <= 0)) throw new Error(`${arg}: whole numbers above 0, comma separated`);
    } else if (kind === "number") {
      out[key] = Number(value);
      if (!Number.isFinite(out[key]) || out[key] < 0) throw new Error(`${arg}: a number of 0 or more`);
    } else {
      out[key] = value;
    }
  }
  return out;
}

// Every step has a deadline and names itself when it misses it.
export async function step(name, seconds, fn) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`step "${name}" timed out after ${seconds} s`)), seconds * 1000);
  });
  try {
    return await Promise.race([fn(), limit]);
  } finally {
    clearTimeout(timer);
  }
}
