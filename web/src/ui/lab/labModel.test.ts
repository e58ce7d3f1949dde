import { describe, expect, it } from "vitest";
import {
  accessibleLabel, appKind, busyLabel, handBadge, matchesQuery, passesFilter, placeIndex, problemShown,
  shouldChime, targetsOf, visibleChips, countDevices, detailLine, TYPING_PLACES, type Filter,
} from "./labModel";
import { en } from "../../i18n/en";
import { device } from "../../testing/fakes";
import type { DeviceView, Presence } from "../../client/protocol";

const dv = (id: string, extra: Partial<DeviceView> = {}) => device(id, extra);

describe("targets", () => {
  const pcs = Array.from({ length: 12 }, (_, i) => dv(`pc${i}`, { presence: i < 3 ? "online" : "offline" }));
  const cases: Array<[string, string[], string[], string]> = [
    ["nothing selected: all online", [], ["pc0", "pc1", "pc2"], "All 3 online"],
    ["two offline selected: none", ["pc5", "pc6"], [], "2 selected"],
    ["mixed selection: the online ones", ["pc1", "pc7"], ["pc1"], "2 selected"],
    ["only unknown ids: all online", ["gone"], ["pc0", "pc1", "pc2"], "All 3 online"],
  ];
  it.each(cases)("%s", (_n, selection, targets, label) => {
    const t = targetsOf(pcs, new Set(selection), en);
    expect(t.targets).toEqual(targets);
    expect(t.label).toBe(label);
  });
});

describe("filter and search", () => {
  const pcs = [
    dv("a", { app: "Firefox", user: "sok" }),
    dv("b", { presence: "offline", name: "Desk 4" }),
    dv("c", { locked: true, hand: { note: null, since: 1 } }),
    dv("d", { presence: "missing", hostname: "LAB-PC-7" }),
  ];
  const cases: Array<[Filter | null, string, string[]]> = [
    [null, "", ["a", "b", "c", "d"]],
    ["online", "", ["a", "c"]],
    ["hands", "", ["c"]],
    ["locked", "", ["c"]],
    ["offline", "", ["b", "d"]],
    [null, "firefox", ["a"]],
    [null, "  FIREFOX ", ["a"]],
    [null, "desk", ["b"]],
    [null, "SOK", ["a"]],
    [null, "lab-pc", ["d"]],
    ["online", "desk", []],
  ];
  it.each(cases)("filter %s, query %j", (filter, query, want) => {
    expect(pcs.filter((x) => passesFilter(x, filter) && matchesQuery(x, query)).map((x) => x.id)).toEqual(want);
  });

  it("chips hide at zero unless selected; Online always shows", () => {
    const counts = countDevices([dv("a", { presence: "offline" })]);
    expect(counts).toEqual({ online: 0, hands: 0, locked: 0, offline: 1 });
    expect(visibleChips(counts, null)).toEqual(["online", "offline"]);
    expect(visibleChips(counts, "hands")).toEqual(["online", "hands", "offline"]);
  });
});

describe("tiles", () => {
  const kinds: Array<[string | null, string]> = [
    [null, "other"], ["", "other"], ["Typing Tutor", "typing"], ["YouTube - Firefox", "video"], ["VLC media player", "video"],
    ["LibreOffice Writer", "document"], ["Google Docs - Chromium", "document"], ["Mozilla Firefox", "web"],
    ["Chromium", "web"], ["Web Browser", "web"], ["Terminal", "other"], ["typing video", "typing"],
  ];
  it.each(kinds)("app %j is %s", (app, kind) => expect(appKind(app)).toBe(kind));

  // Expected values worked out independently with 32-bit wrapping over code points.
  const hashes: Array<[string, number]> = [["", 0], ["a", 1], ["pc-1", 7], ["pc-01", 3], ["ab", 1], ["ការ", 4], ["😀x", 0], ["zzzzzzzzzzzzzzzzzzzzzzzz", 0]];
  it.each(hashes)("place index of %j", (id, want) => {
    expect(placeIndex(id)).toBe(want);
    expect(TYPING_PLACES[placeIndex(id)]).toBeTruthy();
  });

  it("hand badge: now under a minute, then whole minutes", () => {
    expect(handBadge(en, 0, 59_000)).toBe("Hand · now");
    expect(handBadge(en, 0, 60_000)).toBe("Hand · 1 min");
    expect(handBadge(en, 0, 179_000)).toBe("Hand · 2 min");
  });

  it("power countdowns round up and never go below zero", () => {
    const pc = (at: number, presence: Presence = "online") => dv("a", { power: { op: "restart", at }, presence });
    expect(busyLabel(en, pc(10_100), undefined, 0)).toBe("Restarts in 11 s");
    expect(busyLabel(en, pc(0), undefined, 5_000)).toBe("Restarts in 0 s");
    expect(busyLabel(en, pc(5_000, "offline"), undefined, 0)).toBeNull();
    expect(busyLabel(en, pc(5_000), "Locking…", 0)).toBe("Locking…");
  });

  const marks: Array<[string, string, Partial<DeviceView>, number, boolean]> = [
    ["fresh lock mark", "lock", {}, 1_000, true],
    ["lock mark meets a locked PC", "lock", { locked: true }, 1_000, false],
    ["blank mark meets a locked PC", "blank", { locked: true }, 1_000, false],
    ["unlock mark on a locked PC", "unlock", { locked: true }, 1_000, true],
    ["unlock mark meets an unlocked PC", "unlock", {}, 1_000, false],
    ["wake mark meets an online PC", "wake", {}, 1_000, false],
    ["wake mark on an offline PC", "wake", { presence: "offline" }, 1_000, true],
    ["internet_off mark meets internet off", "internet_off", { internet_off: true }, 1_000, false],
    ["internet_on mark meets internet on", "internet_on", {}, 1_000, false],
    ["message mark at 119,999 ms", "message", {}, 119_999, true],
    ["message mark at 120,000 ms", "message", {}, 120_000, false],
  ];
  it.each(marks)("%s", (_n, key, state, age, shown) => {
    expect(problemShown({ action: key, key, reason: "PC did not answer", at: 0 }, dv("a", state), age)).toBe(shown);
  });

  it("labels and detail lines", () => {
    const pc = dv("a", { name: "Desk 1", user: "sok", app: "Firefox", hand: { note: null, since: 0 }, internet_off: true, blocked: ["x.com"], student_app: false });
    expect(detailLine(en, pc)).toBe("No internet · 1 website blocked · sok · Firefox");
    expect(accessibleLabel(en, pc, null, null)).toBe("Desk 1, No internet · 1 website blocked · sok · Firefox, online, hand raised, Not ready");
    expect(detailLine(en, dv("b"))).toBe("Nobody logged in");
    expect(detailLine(en, dv("b", { presence: "missing" }))).toBe("Not connected");
    expect(accessibleLabel(en, dv("b", { locked: true }), "Locking…", null)).toBe("b, Nobody logged in, locked, Locking…");
  });
});

describe("chime rule", () => {
  const s = (...k: string[]) => new Set(k);
  const cases: Array<[string, Set<string> | null, Set<string>, boolean, boolean]> = [
    ["first list after load", null, s("a:1"), true, false],
    ["a new hand", s("a:1"), s("a:1", "b:2"), true, true],
    ["the same hand raised again later", s("a:1"), s("a:5"), true, true],
    ["a hand goes down", s("a:1", "b:2"), s("a:1"), true, false],
    ["signed out", s(), s("a:1"), false, false],
    ["sign-in onto raised hands", s(), s("a:1", "b:1"), true, true],
  ];
  it.each(cases)("%s", (_n, prev, next, signedIn, want) => expect(shouldChime(prev, next, signedIn)).toBe(want));
});
