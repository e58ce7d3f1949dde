import { describe, expect, it } from "vitest";
import { EVENT_TYPES, checkEvent, type EventType, type HubEvent } from "./hubEvents";
import { makeDeviceCompare } from "./deviceOrder";
import { followShare, initialStore, reduce, type Context, type Effect, type Store } from "./store";
import { rawDevice } from "../testing/fakes";
import { GOOD } from "../testing/hubFrames";

function ev(frame: object): HubEvent {
  const reading = checkEvent(frame);
  if (!("event" in reading)) throw new Error(`bad test frame ${JSON.stringify(frame)}`);
  return reading.event;
}

function context(over: Partial<Context> = {}): Context {
  return {
    compare: makeDeviceCompare("en-GB"),
    protocolText: (theirs, ours) => `protocol ${theirs} / ${ours}`,
    tokenStored: false,
    signInWaits: () => false,
    ...over,
  };
}

// Runs events one after another from a fresh store; the effects of the last.
function run(frames: object[], ctx = context(), from: Store = initialStore()): { store: Store; effects: Effect[] } {
  let store = from;
  let effects: Effect[] = [];
  for (const f of frames) ({ store, effects } = reduce(store, ev(f), ctx));
  return { store, effects };
}

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

describe("the store's reducer", () => {
  it("takes every event type without touching the store it was given", () => {
    let store = followShare(initialStore(), "0".repeat(32));
    for (const type of EVENT_TYPES as EventType[]) {
      const before = deepFreeze(store);
      const copy = structuredClone({ state: before.state, devices: [...before.devices], own: [...before.ownShares] });
      const step = reduce(before, ev(GOOD[type]), context());
      expect({ state: before.state, devices: [...before.devices], own: [...before.ownShares] }).toEqual(copy);
      store = step.store;
    }
  });

  it("welcome: the lab's fields, a protocol mismatch, and a resume only with a token", () => {
    const hub2 = { ...GOOD.welcome, protocol: 2, version: "9" };
    const stored = run([hub2], context({ tokenStored: true }));
    expect(stored.store.state).toMatchObject({ labName: "Lab 1", labFingerprint: "ab12 cd34", hubVersion: "9", error: "protocol 2 / 1" });
    expect(stored.effects).toEqual([{ kind: "resume" }]);
    const none = run([GOOD.auth, GOOD.welcome]);
    expect(none.store.state).toMatchObject({ user: null, error: null });
    expect(none.effects).toEqual([]);
  });

  // [name, token stored, a sign-in waits, ok, user after, token effect]
  const signIns: Array<[string, boolean, boolean, boolean, boolean, string | null | "none"]> = [
    ["ok stores the token and re-sends watching", false, true, true, true, "t".repeat(64)],
    ["a failure answering this page with a token drops it", true, true, false, false, null],
    ["a failure answering this page without a token changes nothing", false, true, false, false, "none"],
    ["a failure nobody waits for drops the sign-in", true, false, false, false, null],
  ];
  it.each(signIns)("auth: %s", (_name, tokenStored, waits, ok, userAfter, token) => {
    const result = ok ? GOOD.auth.result : { ok: false, error: "Name or PIN is not right.", user: null, token: null };
    const { store, effects } = run([{ ...GOOD.auth, result }], context({ tokenStored, signInWaits: (id) => waits && id === "r1" }));
    expect(store.state.user !== null).toBe(userAfter);
    const tokens = effects.filter((e) => e.kind === "token");
    expect(tokens).toEqual(token === "none" ? [] : [{ kind: "token", token }]);
    expect(effects.some((e) => e.kind === "watch_again")).toBe(ok);
    // The answer goes last, once the state is in place.
    expect(effects.at(-1)).toMatchObject({ kind: "answer", answer: "auth", id: "r1", value: { ok } });
  });

  it("answers: done, audit (total defaults to the page's length), preview and command result", () => {
    const refused = { type: "done", request_id: "r9", ok: false, error: "Only lab admins can do this." };
    const start = initialStore();
    const done = reduce(start, ev(refused), context());
    expect(done.store).toBe(start);
    expect(done.effects).toEqual([{ kind: "done", id: "r9", ok: false, error: "Only lab admins can do this." }]);
    const { total: _t, ...noTotal } = GOOD.audit;
    expect(run([noTotal]).effects).toEqual([{ kind: "answer", answer: "audit", id: "r1", value: { entries: [expect.objectContaining({ id: 7 })], total: 1 } }]);
    expect(run([GOOD.audit]).effects[0]).toMatchObject({ value: { total: 40 } });
    expect(run([GOOD.usage_preview]).effects).toEqual([{ kind: "answer", answer: "usage_preview", id: "r1", value: "{\n  \"pcs\": 3\n}" }]);
    expect(run([GOOD.command_result]).effects[0]).toMatchObject({ kind: "answer", answer: "command_result", id: "r1", value: { sent: 2 } });
  });

  it("snapshot rebuilds the list in order and keeps pictures of online PCs only", () => {
    const snap = { type: "snapshot", devices: [rawDevice("z", { name: "PC 10" }), rawDevice("y", { name: "PC 2" }), rawDevice("x", { presence: "missing" })] };
    const { store, effects } = run([{ type: "device", device: rawDevice("old") }, snap]);
    expect(store.state.devices.map((d) => d.id)).toEqual(["y", "z", "x"]);
    expect([...store.devices.keys()].sort()).toEqual(["x", "y", "z"]);
    expect(effects).toEqual([{ kind: "keep_pictures", of: new Set(["z", "y"]) }]);
  });

  it("device replaces or joins, and drops the picture of a PC that is not online", () => {
    const first = run([{ type: "snapshot", devices: [rawDevice("a"), rawDevice("b")] }]);
    const gone = reduce(first.store, ev({ type: "device", device: rawDevice("b", { presence: "offline" }) }), context());
    expect(gone.effects).toEqual([{ kind: "drop_picture", of: "b" }]);
    expect(gone.store.state.devices.find((d) => d.id === "b")?.presence).toBe("offline");
    const joined = reduce(gone.store, ev({ type: "device", device: rawDevice("c") }), context());
    expect(joined.effects).toEqual([]);
    expect(joined.store.state.devices.map((d) => d.id)).toEqual(["a", "b", "c"]);
    expect(first.store.state.devices.map((d) => d.id)).toEqual(["a", "b"]);
  });

  it("follows only the shares this window started", () => {
    const own = "0".repeat(32);
    const theirs = { type: "share", share: { ...(GOOD.share.share as object), id: "f".repeat(32) } };
    const followed = run([GOOD.share, theirs], context(), followShare(initialStore(), own));
    expect(Object.keys(followed.store.state.shares)).toEqual([own]);
    expect(Object.keys(run([GOOD.share]).store.state.shares)).toEqual([]);
  });

  it("signed_out keeps only what belongs to the page", () => {
    const frames = [
      GOOD.welcome, GOOD.auth, GOOD.snapshot, GOOD.room, GOOD.class, GOOD.presenting, GOOD.users, GOOD.pairing,
      GOOD.update, GOOD.usage, GOOD.error, GOOD.signed_out,
    ];
    const { store, effects } = run(frames, context(), followShare(initialStore(), "0".repeat(32)));
    expect(store.state).toMatchObject({
      user: null, devices: [], users: [], room: null, pairing: null, update: null, usage: null, shares: {},
      signedOutReason: "Your session ended. Log in again.", labName: "Lab 1", error: "Log in first.", presenting: { by: "Ann" },
    });
    expect(store.state.class).toBeUndefined();
    expect(store.devices.size).toBe(0);
    expect(store.ownShares.size).toBe(0);
    expect(effects).toEqual([{ kind: "token", token: null }, { kind: "keep_pictures", of: new Set() }]);
  });

  it("the lab's views take the event's value; class keeps three values", () => {
    const { store } = run([GOOD.pairing, GOOD.users, GOOD.room, GOOD.usage, GOOD.presenting, GOOD.lab, GOOD.update, GOOD.error]);
    expect(store.state.pairing?.waiting[0].hardware?.serial).toBe("X1");
    expect(store.state.users.map((u) => u.name)).toEqual(["Ann", "Bo"]);
    expect(store.state.room?.seats[0].seat).toEqual({ row: 0, col: 2 });
    expect(store.state).toMatchObject({ labName: "Lab 2", error: "Log in first.", update: { offer: { version: "1.2.0" }, folder: "/var/lib/kiv/updates" } });
    expect(initialStore().state.class).toBeUndefined();
    expect(run([{ type: "class", class: null }]).store.state.class).toBeNull();
    expect(run([GOOD.class]).store.state.class).toEqual({ name: "Maths", by: "Ann", since: 1 });
    expect(run([GOOD.presenting, { type: "presenting" }]).store.state.presenting).toBeNull();
  });

});
