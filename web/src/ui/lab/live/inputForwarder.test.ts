import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { InputEvent } from "../../../client/protocol";
import {
  InputForwarder, KEY_CODES, buttonName, keyCodeFor, toPicturePoint, type Timers,
} from "./inputForwarder";

const repo = join(__dirname, "..", "..", "..", "..", "..");

// The hub's source of the key list, wherever its area folder puts it.
function findHubFile(name: string, dir = join(repo, "hub")): string | null {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findHubFile(name, path);
      if (found) return found;
    } else if (entry.name === name) {
      return path;
    }
  }
  return null;
}

export function keyNames(source: string): string[] {
  const body = /\bkey_names\s*\{([^}]*)\}/.exec(source)?.[1];
  if (!body) return [];
  return [...body.matchAll(/"([^"\\]*)"/g)].map((m) => m[1]);
}

// Timers the test runs by hand.
class ManualTimers implements Timers {
  pending = new Map<number, () => void>();
  private next = 1;
  set = (run: () => void) => {
    const id = this.next++;
    this.pending.set(id, run);
    return id;
  };
  clear = (handle: unknown) => {
    this.pending.delete(handle as number);
  };
  fire() {
    const runs = [...this.pending.values()];
    this.pending.clear();
    for (const run of runs) run();
  }
}

function forwarder() {
  const sent: InputEvent[][] = [];
  const timers = new ManualTimers();
  const f = new InputForwarder((events) => sent.push(events), timers);
  return { f, sent, timers };
}

const move = (x: number, y: number): InputEvent => ({ kind: "move", x, y });
const button = (down: boolean, which: "left" | "middle" | "right" = "left"): InputEvent => ({ kind: "button", button: which, down });
const key = (code: string, down: boolean): InputEvent => ({ kind: "key", code, down });
const wheel = (dx: number, dy: number): InputEvent => ({ kind: "wheel", dx, dy });

describe("the key list", () => {
  it("reads the hub's list the way the hub's compiler would", () => {
    expect(keyNames('const std::array<std::string_view, 3> key_names{\n  "Escape",  "Digit1",\n "F1"};')).toEqual(["Escape", "Digit1", "F1"]);
    expect(keyNames("bool is_key_name(std::string_view code);")).toEqual([]);
  });

  it("equals the hub's key_names in order", () => {
    const file = findHubFile("input_batch.cpp");
    expect(file, "hub source with key_names").not.toBeNull();
    const names = keyNames(readFileSync(file!, "utf8"));
    expect(names).toHaveLength(104);
    expect([...KEY_CODES]).toEqual(names);
  });
});

describe("keys", () => {
  const cases: Array<[string, string | undefined, boolean, string | null]> = [
    ["a letter", "KeyA", false, "KeyA"],
    ["Escape goes to the PC", "Escape", false, "Escape"],
    ["a media key is dropped", "MediaPlayPause", false, null],
    ["an event without a code", "", false, null],
    ["no code at all", undefined, true, null],
    ["Cmd left on Apple is Ctrl", "MetaLeft", true, "ControlLeft"],
    ["Cmd right on Apple is Ctrl", "MetaRight", true, "ControlRight"],
    ["the Windows key elsewhere stays", "MetaLeft", false, "MetaLeft"],
    ["case matters", "keya", false, null],
  ];
  it.each(cases)("%s", (_, code, apple, want) => expect(keyCodeFor(code, apple)).toBe(want));

  it("only buttons 0, 1 and 2 count", () => {
    expect([0, 1, 2, 3, 4, -1].map(buttonName)).toEqual(["left", "middle", "right", null, null, null]);
  });
});

describe("InputForwarder", () => {
  it("a click gives [move, down] then [move, up]; moves in between coalesce into one per flush", () => {
    const { f, sent, timers } = forwarder();
    f.move(1, 1);
    f.move(2, 2);
    f.button("left", true, { x: 3, y: 3 });
    expect(sent).toEqual([[move(3, 3), button(true)]]);
    f.move(4, 4);
    f.move(5, 5);
    expect(sent).toHaveLength(1);
    expect(timers.pending.size).toBe(1);
    timers.fire();
    expect(sent[1]).toEqual([move(5, 5)]);
    f.button("left", false, { x: 6, y: 6 });
    expect(sent[2]).toEqual([move(6, 6), button(false)]);
    expect(timers.pending.size).toBe(0);
  });

  it("only one timer runs, and a flush cancels it", () => {
    const { f, sent, timers } = forwarder();
    f.move(1, 1);
    f.wheel(0, 100, 0);
    f.move(2, 2);
    expect(timers.pending.size).toBe(1);
    expect(sent).toEqual([]);
    f.key("KeyA", true);
    expect(timers.pending.size).toBe(0);
    expect(sent).toEqual([[move(1, 1), wheel(0, -120), move(2, 2), key("KeyA", true)]]);
  });

  it("32 queued events flush at once, and 65 go as 64 + 1 in order", () => {
    const { f, sent, timers } = forwarder();
    for (let i = 0; i < 31; i++) f.wheel(0, i % 2 ? 100 : -100, 0);
    expect(sent).toEqual([]);
    f.wheel(0, 100, 0);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toHaveLength(32);
    expect(timers.pending.size).toBe(0);

    const many = forwarder();
    const codes = KEY_CODES.slice(0, 65);
    for (const code of codes) many.f.key(code, true);
    expect(many.sent).toHaveLength(65);
    many.sent.length = 0;
    many.f.releaseAll();
    expect(many.sent.map((m) => m.length)).toEqual([64, 1]);
    expect(many.sent.flat()).toEqual(codes.map((c) => key(c, false)));
  });

  it("sends repeats as presses, and releases only what is still held", () => {
    const { f, sent } = forwarder();
    f.key("ShiftLeft", true);
    f.key("ShiftLeft", true);
    f.key("KeyA", true);
    f.key("KeyA", false);
    f.button("right", true, null);
    sent.length = 0;
    f.releaseAll();
    expect(sent).toEqual([[key("ShiftLeft", false), button(false, "right")]]);
    sent.length = 0;
    f.releaseAll();
    expect(sent).toEqual([]);
  });

  const wheels: Array<[string, Array<[number, number, number]>, InputEvent[]]> = [
    ["one notch of 100 px down", [[0, 100, 0]], [wheel(0, -120)]],
    ["40 px waits for a whole step", [[0, 40, 0], [0, 40, 0]], []],
    ["the third 40 px makes one step", [[0, 40, 0], [0, 40, 0], [0, 40, 0]], [wheel(0, -120)]],
    ["upwards and sideways", [[250, -100, 0]], [wheel(240, 120)]],
    ["lines are divided by 3", [[0, 3, 1], [0, -6, 1]], [wheel(0, -120), wheel(0, 240)]],
    ["pages count like pixels", [[0, 100, 2]], [wheel(0, -120)]],
    ["a 10,000 px flick is clamped", [[0, 10_000, 0]], [wheel(0, -2_400)]],
    ["a flick upwards and to the left", [[-1e9, -1e9, 1]], [wheel(-2_400, 2_400)]],
    ["the clamped rest is not carried over", [[0, 10_000, 0], [0, 40, 0]], [wheel(0, -2_400)]],
    ["not a number is ignored", [[Number.NaN, 100, 0]], [wheel(0, -120)]],
  ];
  it.each(wheels)("wheel: %s", (_, deltas, want) => {
    const { f, sent, timers } = forwarder();
    for (const [dx, dy, mode] of deltas) f.wheel(dx, dy, mode);
    timers.fire();
    expect(sent.flat()).toEqual(want);
    for (const e of sent.flat()) {
      if (e.kind !== "wheel") continue;
      expect(Object.is(e.dx, -0) || Object.is(e.dy, -0)).toBe(false);
    }
  });

  it("a huge flick goes out with the button release batched after it, both within the hub's limits", () => {
    const { f, sent } = forwarder();
    f.button("left", true, { x: 10, y: 10 });
    f.wheel(0, 10_000, 0);
    f.button("left", false, { x: 10, y: 10 });
    expect(sent).toEqual([[move(10, 10), button(true)], [wheel(0, -2_400), move(10, 10), button(false)]]);
  });

  it("releasing what is held sends key-ups and button-ups at once, with what was queued first", () => {
    const { f, sent, timers } = forwarder();
    f.key("ControlLeft", true);
    f.button("middle", true, { x: 1, y: 2 });
    f.move(7, 8);
    sent.length = 0;
    f.releaseAll();
    expect(sent).toEqual([[move(7, 8), key("ControlLeft", false), button(false, "middle")]]);
    expect(timers.pending.size).toBe(0);
  });
});

describe("toPicturePoint", () => {
  const wide = { width: 2000, height: 500 };
  const picture = { width: 1600, height: 1000 };
  // 2000 × 500 box, 1600 × 1000 picture: s = 0.5, drawn 800 × 500 from x 600 to 1400.
  const cases: Array<[string, number, number, { width: number; height: number }, { width: number; height: number }, { x: number; y: number } | null]> = [
    ["far left of the picture in a wide window", 10, 250, wide, picture, { x: 0, y: 5000 }],
    ["the picture's left edge", 600, 0, wide, picture, { x: 0, y: 0 }],
    ["the picture's right edge", 1400, 500, wide, picture, { x: 10_000, y: 10_000 }],
    ["far right, in the margin", 1990, 250, wide, picture, { x: 10_000, y: 5000 }],
    ["the middle", 1000, 250, wide, picture, { x: 5000, y: 5000 }],
    ["a quarter in, rounded", 800.3, 125, wide, picture, { x: 2504, y: 2500 }],
    ["a tall box has margins above and below", 400, 100, { width: 800, height: 1000 }, picture, { x: 5000, y: 0 }],
    ["inside a tall box's picture", 200, 500, { width: 800, height: 1000 }, picture, { x: 2500, y: 5000 }],
    ["a picture of size 0", 10, 10, wide, { width: 0, height: 0 }, null],
    ["a box of size 0", 10, 10, { width: 0, height: 500 }, picture, null],
  ];
  it.each(cases)("%s", (_, px, py, box, pic, want) => expect(toPicturePoint(px, py, box, pic)).toEqual(want));
});
