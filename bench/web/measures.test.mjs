// The lab-screen and start drivers' own arithmetic (run by ctest as bench_web_unit).
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  busyShare, cpuTicksFromStat, judge, judgeRatio, markdownRow, median, parentFromStat, parseOptions, rssFromStatus,
} from "./measures.mjs";

test("median of windows, odd and even counts, ignoring windows without a figure", () => {
  const cases = [
    { values: [3, 1, 2], want: 2 },
    { values: [4, 1, 3, 2], want: 2.5 },
    { values: [7], want: 7 },
    { values: [5, NaN, 1, undefined, 3], want: 3 },
    { values: [10, 2, 33], want: 10 }, // numbers, not text order
  ];
  for (const c of cases) assert.equal(median(c.values), c.want, JSON.stringify(c.values));
  assert.ok(Number.isNaN(median([])));
  assert.ok(Number.isNaN(median([NaN])));
});

test("ratio to the baseline judged against its target", () => {
  const cases = [
    { p: 12, b: 10, t: { atMost: 1.2 }, ratio: 1.2, met: true },
    { p: 12.1, b: 10, t: { atMost: 1.2 }, ratio: 1.21, met: false },
    { p: 45, b: 50, t: { atLeast: 0.9 }, ratio: 0.9, met: true },
    { p: 44, b: 50, t: { atLeast: 0.9 }, ratio: 0.88, met: false },
    { p: 5, b: 0, t: { atMost: 1.2 }, ratio: NaN, met: null },
    { p: NaN, b: 3, t: { atMost: 1.2 }, ratio: NaN, met: null },
    { p: 3, b: 2, t: null, ratio: 1.5, met: null },
  ];
  for (const c of cases) {
    const got = judgeRatio(c.p, c.b, c.t);
    if (Number.isNaN(c.ratio)) assert.ok(Number.isNaN(got.ratio), JSON.stringify(c));
    else assert.ok(Math.abs(got.ratio - c.ratio) < 1e-9, JSON.stringify(c));
    assert.equal(got.met, c.met, JSON.stringify(c));
  }
  assert.equal(judge(100, { atMost: 100 }), true);
  assert.equal(judge(101, { atMost: 100 }), false);
  assert.equal(judge(40, { equals: 40 }), true);
  assert.equal(judge(41, { equals: 40 }), false);
});

test("CPU ticks and parent from /proc stat lines, names with spaces and parentheses", () => {
  const tail = "S 812 812 812 0 -1 4194560 5038 0 0 0 1234 567 0 0 20 0 19 0 4410 1234567 890 18446744073709551615";
  const cases = [
    { line: `4242 (chromium) ${tail}`, ticks: 1801, ppid: 812 },
    { line: `4242 (Chrome_ChildIOT) ${tail}`, ticks: 1801, ppid: 812 },
    { line: `4242 (a b) c)) ${tail}`, ticks: 1801, ppid: 812 },
    { line: `4242 (x) R 1 1 1 0 -1 0 0 0 0 0 0 0 0 0`, ticks: 0, ppid: 1 },
  ];
  for (const c of cases) {
    assert.equal(cpuTicksFromStat(c.line), c.ticks, c.line);
    assert.equal(parentFromStat(c.line), c.ppid, c.line);
  }
  for (const bad of ["", "4242 chromium S 1", "4242 (x) S"]) assert.equal(cpuTicksFromStat(bad), null, bad);
});

test("resident memory from /proc status", () => {
  const status = "Name:\tchromium\nVmPeak:\t  900 kB\nVmRSS:\t  204800 kB\nRssAnon:\t 100 kB\n";
  assert.equal(rssFromStatus(status), 204800 * 1024);
  assert.equal(rssFromStatus("Name:\tzombie\n"), null);
});

test("busy share over wall time from two CDP snapshots", () => {
  const start = { TaskDuration: 1.0, ScriptDuration: 0.5, LayoutDuration: 0.1, RecalcStyleDuration: 0.05 };
  const end = { TaskDuration: 4.0, ScriptDuration: 2.0, LayoutDuration: 0.4, RecalcStyleDuration: 0.35 };
  const share = busyShare(start, end, 10);
  const want = { task: 0.3, script: 0.15, layout: 0.03, style: 0.03 };
  for (const [k, v] of Object.entries(want)) assert.ok(Math.abs(share[k] - v) < 1e-9, `${k}: ${share[k]}`);
});

test("a Markdown row says met or missed, and nothing without a verdict", () => {
  assert.equal(
    markdownRow({ n: 200, measure: "frames/s", product: 20.04, baseline: 48, ratio: 0.4175, targetText: "≥ 0.9×", met: false, unit: "", digits: 1 }),
    "| 200 | frames/s | 20 | 48 | 0.42× | ≥ 0.9× | **missed** |",
  );
  assert.equal(
    markdownRow({ n: 500, measure: "Ctrl+A", product: 1234.5, unit: "ms", digits: 0, targetText: "≤ 100 ms", met: true }),
    "| 500 | Ctrl+A | 1,235 ms | – | – | ≤ 100 ms | met |",
  );
  assert.match(markdownRow({ n: 40, measure: "DOM nodes", product: NaN }), /\| 40 \| DOM nodes \| – \| – \| – \| – \| – \|/);
});

test("options: defaults, lists, numbers, flags and refusals", () => {
  const defaults = { sizes: [40, 200, 500], window: 60, dist: "", quick: false };
  assert.deepEqual(parseOptions([], defaults), defaults);
  assert.deepEqual(parseOptions(["--sizes", "40,200", "--window", "10", "--quick"], defaults),
    { sizes: [40, 200], window: 10, dist: "", quick: true });
  const refused = [["--nope", "1"], ["--window"], ["--window", "x"], ["--sizes", "40,-1"], ["stray"]];
  for (const argv of refused) assert.throws(() => parseOptions(argv, defaults), undefined, argv.join(" "));
});
