import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EVENT_TYPES, EventReader, checkEvent, type EventType, type HubEvent } from "./hubEvents";
import { HubClient } from "./hubClient";
import { FakeSocket, installFakeSocket, rawDevice } from "../testing/fakes";
import { GOOD } from "../testing/hubFrames";
import { setLanguage } from "../i18n/language";

type Path = Array<string | number>;
const at = (path: string): Path => path.split(".").map((k) => (/^\d+$/.test(k) ? Number(k) : k));

// A copy of the good event with the member at `path` set, or removed when `value` is `gone`.
const gone = Symbol("gone");
function edit(type: EventType, path: string, value: unknown): Record<string, unknown> {
  const copy = structuredClone(GOOD[type]);
  const keys = at(path);
  let node: Record<string | number, unknown> = copy;
  for (const k of keys.slice(0, -1)) node = node[k] as Record<string | number, unknown>;
  const last = keys[keys.length - 1];
  if (value === gone) delete node[last];
  else node[last] = value;
  return copy;
}

// [what, frame, the failing path or null when the frame is taken]
type Case = [string, Record<string, unknown>, string | null];

const TABLE: Record<EventType, Case[]> = {
  welcome: [
    ["as written", GOOD.welcome, null],
    ["without version", edit("welcome", "version", gone), null],
    ["without lab_name", edit("welcome", "lab_name", gone), "lab_name"],
    ["protocol 65536", edit("welcome", "protocol", 65_536), "protocol"],
    ["protocol -1", edit("welcome", "protocol", -1), "protocol"],
    ["needs_setup as text", edit("welcome", "needs_setup", "no"), "needs_setup"],
    ["an extra member", edit("welcome", "features", ["x"]), null],
  ],
  auth: [
    ["a success", GOOD.auth, null],
    ["only ok", edit("auth", "result", { ok: false }), null],
    ["a failure with nulls", edit("auth", "result", { ok: false, error: "Name or PIN is not right.", user: null, token: null }), null],
    ["without ok", edit("auth", "result.ok", gone), "result.ok"],
    ["role Teacher", edit("auth", "result.user.role", "Teacher"), "result.user.role"],
    ["user as text", edit("auth", "result.user", "Ann"), "result.user"],
    ["without request_id", edit("auth", "request_id", gone), "request_id"],
    ["an extra member", edit("auth", "result.expires", 5), null],
  ],
  signed_out: [
    ["as written", GOOD.signed_out, null],
    ["reason null", edit("signed_out", "reason", null), "reason"],
    ["without reason", edit("signed_out", "reason", gone), "reason"],
    ["an extra member", edit("signed_out", "why", 1), null],
  ],
  done: [
    ["as written", GOOD.done, null],
    ["without error", edit("done", "error", gone), null],
    ["without ok", edit("done", "ok", gone), "ok"],
    ["ok as text", edit("done", "ok", "true"), "ok"],
    ["request_id a number", edit("done", "request_id", 1), "request_id"],
    ["an extra member", edit("done", "took_ms", 3), null],
  ],
  pairing: [
    ["open, one PC waiting", GOOD.pairing, null],
    ["closed", edit("pairing", "pairing", { code: null, expires_at: null, failures: 0, waiting: [] }), null],
    ["a request without mac and hardware", edit("pairing", "pairing.waiting.0", { id: "x", hostname: "h", os: "L", asked_at: 1 }), null],
    ["a request without asked_at", edit("pairing", "pairing.waiting.0.asked_at", gone), "pairing.waiting[0].asked_at"],
    ["failures -1", edit("pairing", "pairing.failures", -1), "pairing.failures"],
    ["hardware without model", edit("pairing", "pairing.waiting.0.hardware", { maker: "Dell" }), "pairing.waiting[0].hardware.model"],
    ["an extra member", edit("pairing", "pairing.window_ms", 600_000), null],
  ],
  users: [
    ["as written", GOOD.users, null],
    ["without last_login", edit("users", "users.1.last_login", gone), null],
    ["without created", edit("users", "users.0.created", gone), "users[0].created"],
    ["created 1.5", edit("users", "users.1.created", 1.5), "users[1].created"],
    ["role Teacher", edit("users", "users.1.role", "Teacher"), "users[1].role"],
    ["users an object", edit("users", "users", {}), "users"],
    ["an extra member", edit("users", "users.0.email", "a@b"), null],
  ],
  lab: [
    ["as written", GOOD.lab, null],
    ["name a number", edit("lab", "name", 3), "name"],
    ["without name", edit("lab", "name", gone), "name"],
    ["an extra member", edit("lab", "old", "x"), null],
  ],
  room: [
    ["as written", GOOD.room, null],
    ["rows 256", edit("room", "room.rows", 256), "room.rows"],
    ["a seat without col", edit("room", "room.seats.0.seat.col", gone), "room.seats[0].seat.col"],
    ["without seats", edit("room", "room.seats", gone), "room.seats"],
    ["an extra member", edit("room", "room.name", "A"), null],
  ],
  update: [
    ["as written", GOOD.update, null],
    ["type alone", { type: "update" }, null],
    ["an offer without talvek", edit("update", "offer.talvek", gone), "offer.talvek"],
    ["size as text", edit("update", "offer.size", "1"), "offer.size"],
    ["folder a number", edit("update", "folder", 1), "folder"],
    ["an extra member", edit("update", "offer.notes", "x"), null],
  ],
  usage: [
    ["as written", GOOD.usage, null],
    ["on and sends alone", edit("usage", "usage", { on: false, sends: true }), null],
    ["without sends", edit("usage", "usage.sends", gone), "usage.sends"],
    ["last_sent -1", edit("usage", "usage.last_sent", -1), "usage.last_sent"],
    ["an extra member", edit("usage", "usage.next", 1), null],
  ],
  usage_preview: [
    ["as written", GOOD.usage_preview, null],
    ["report as an object", edit("usage_preview", "report", { pcs: 3 }), "report"],
    ["without request_id", edit("usage_preview", "request_id", gone), "request_id"],
    ["an extra member", edit("usage_preview", "bytes", 12), null],
  ],
  snapshot: [
    ["two PCs", GOOD.snapshot, null],
    ["no PCs", edit("snapshot", "devices", []), null],
    ["a view without the later members", edit("snapshot", "devices.1", stripLater(rawDevice("pc-2"))), null],
    ["a view without student_app", edit("snapshot", "devices.1.student_app", gone), "devices[1].student_app"],
    ["presence Online", edit("snapshot", "devices.0.presence", "Online"), "devices[0].presence"],
    ["mem_total_mb 4294967296", edit("snapshot", "devices.0.mem_total_mb", 4_294_967_296), "devices[0].mem_total_mb"],
    ["internet_off null", edit("snapshot", "devices.0.internet_off", null), "devices[0].internet_off"],
    ["blocked holding a number", edit("snapshot", "devices.0.blocked", ["a", 1]), "devices[0].blocked[1]"],
    ["an extra member", edit("snapshot", "devices.0.battery", 80), null],
  ],
  device: [
    ["hand, power and a blocked site", GOOD.device, null],
    ["cpu_percent null", edit("device", "device.cpu_percent", null), null],
    ["a hand without a note", edit("device", "device.hand", { since: 3 }), null],
    ["a hand without since", edit("device", "device.hand", { note: "help" }), "device.hand.since"],
    ["power op fly", edit("device", "device.power.op", "fly"), "device.power.op"],
    ["last_seen 1.5", edit("device", "device.last_seen", 1.5), "device.last_seen"],
    ["hardware without serial", edit("device", "device.hardware", { maker: "HP", model: "Z" }), null],
    ["an extra member", edit("device", "device.gpu", "none"), null],
  ],
  command_result: [
    ["as written", GOOD.command_result, null],
    ["a refusal of the whole command", edit("command_result", "result.failed", [{ device_id: "*", error: "Enter a web address." }]), null],
    ["a failure without error", edit("command_result", "result.failed.0.error", gone), "result.failed[0].error"],
    ["sent -1", edit("command_result", "result.sent", -1), "result.sent"],
    ["without result", edit("command_result", "result", gone), "result"],
    ["an extra member", edit("command_result", "result.took_ms", 1), null],
  ],
  presenting: [
    ["as written", GOOD.presenting, null],
    ["type alone", { type: "presenting" }, null],
    ["null", edit("presenting", "presenting", null), null],
    ["mode fullscreen", edit("presenting", "presenting.mode", "fullscreen"), "presenting.mode"],
    ["a target that is a number", edit("presenting", "presenting.targets", [1]), "presenting.targets[0]"],
    ["an extra member", edit("presenting", "presenting.fps", 2), null],
  ],
  audit: [
    ["as written", GOOD.audit, null],
    ["without total", edit("audit", "total", gone), null],
    ["an entry without detail", edit("audit", "entries.0.detail", gone), null],
    ["without entries", edit("audit", "entries", gone), "entries"],
    ["an entry without targets", edit("audit", "entries.0.targets", gone), "entries[0].targets"],
    ["ok 1e10", edit("audit", "entries.0.ok", 1e10), "entries[0].ok"],
    ["an extra member", edit("audit", "entries.0.hash", "ab"), null],
  ],
  share: [
    ["as written", GOOD.share, null],
    ["a target without error", edit("share", "share.targets.0.error", gone), null],
    ["status Delivered", edit("share", "share.targets.0.status", "Delivered"), "share.targets[0].status"],
    ["a file of -1 bytes", edit("share", "share.files.0.size", -1), "share.files[0].size"],
    ["without uploaded", edit("share", "share.uploaded", gone), "share.uploaded"],
    ["an extra member", edit("share", "share.expires", 1), null],
  ],
  class: [
    ["as written", GOOD.class, null],
    ["type alone", { type: "class" }, null],
    ["null", edit("class", "class", null), null],
    ["without since", edit("class", "class.since", gone), "class.since"],
    ["by a number", edit("class", "class.by", 7), "class.by"],
    ["an extra member", edit("class", "class.room", "A"), null],
  ],
  error: [
    ["as written", GOOD.error, null],
    ["without message", edit("error", "message", gone), "message"],
    ["message a number", edit("error", "message", 1), "message"],
    ["an extra member", edit("error", "code", 3), null],
  ],
};

function stripLater(view: Record<string, unknown>): Record<string, unknown> {
  const { internet_off: _a, blocked: _b, can_control: _c, user_admin: _d, ...rest } = view;
  return rest;
}

describe("the boundary's table", () => {
  it("has a row for every event type", () => {
    expect(Object.keys(TABLE).sort()).toEqual([...EVENT_TYPES].sort());
    expect(EVENT_TYPES.length).toBe(19);
  });

  for (const type of EVENT_TYPES as EventType[]) {
    it.each(TABLE[type])(`${type}: %s`, (_what, frame, faultAt) => {
      const reading = checkEvent(JSON.parse(JSON.stringify(frame)));
      if (faultAt === null) {
        expect(reading).toHaveProperty("event.type", type);
      } else {
        expect(reading).toEqual({ fault: { type, path: faultAt, wanted: expect.any(String) } });
      }
    });
  }
});

describe("what the boundary hands on", () => {
  const take = (frame: object): HubEvent => {
    const reading = checkEvent(frame);
    if (!("event" in reading)) throw new Error(`not taken: ${JSON.stringify(reading)}`);
    return reading.event;
  };

  it("holds absent optional members as null and fills the later members' defaults", () => {
    const ev = take(edit("snapshot", "devices.0", stripLater({ ...rawDevice("pc-1"), name: undefined, hand: undefined })));
    expect(ev.type === "snapshot" && ev.devices[0]).toMatchObject({
      name: null, hand: null, internet_off: false, blocked: [], can_control: false, user_admin: false,
    });
    expect(take({ type: "update" })).toEqual({ type: "update", request_id: null, offer: null, folder: null });
    expect(take({ type: "class" })).toEqual({ type: "class", class: null });
    expect(take(edit("welcome", "version", gone))).toMatchObject({ version: "" });
    expect(take(edit("auth", "result", { ok: false }))).toMatchObject({ result: { ok: false, error: null, user: null, token: null } });
  });

  it("drops members it does not know", () => {
    const ev = take(edit("device", "device.gpu", "none"));
    expect(ev.type === "device" && "gpu" in ev.device).toBe(false);
  });

  it("gives each PC its own blocked list", () => {
    const ev = take({ type: "snapshot", devices: [stripLater(rawDevice("a")), stripLater(rawDevice("b"))] });
    if (ev.type !== "snapshot") throw new Error("not a snapshot");
    expect(ev.devices[0].blocked).not.toBe(ev.devices[1].blocked);
  });

  const outside: Array<[string, unknown, string]> = [
    ["an array", [], ""],
    ["null", null, ""],
    ["a text", "welcome", ""],
    ["type a number", { type: 5 }, "type"],
    ["no type", { message: "x" }, "type"],
  ];
  it.each(outside)("refuses %s", (_what, raw, path) => {
    expect(checkEvent(raw)).toEqual({ fault: { type: "", path, wanted: expect.any(String) } });
  });

  it("ignores an event type it does not know, and type may come last", () => {
    expect(checkEvent({ type: "weather", sky: "blue" })).toEqual({ ignored: true });
    expect(checkEvent({ type: "__proto__" })).toEqual({ ignored: true });
    expect(take({ message: "Log in first.", type: "error" })).toEqual({ type: "error", message: "Log in first." });
  });
});

describe("the reader's console", () => {
  it("names a fault once per type and place, however many frames repeat it", () => {
    const lines: string[] = [];
    const reader = new EventReader((line) => lines.push(line));
    for (let i = 0; i < 1000; i++) {
      const devices = Array.from({ length: 3 }, (_, k) => rawDevice(`pc-${k}`, k === i % 3 ? { presence: `P${i}` } : {}));
      expect(reader.read(JSON.stringify({ type: "snapshot", devices }))).toBeNull();
      expect(reader.read(JSON.stringify(edit("device", "device.presence", `P${i}`)))).toBeNull();
      expect(reader.read(`{"type":"${"x".repeat(i)}`)).toBeNull();
    }
    expect(lines).toEqual([
      `[hub] unreadable event snapshot at devices[0].presence: wanted ("online" | "offline" | "missing")`,
      `[hub] unreadable event device at device.presence: wanted ("online" | "offline" | "missing")`,
      "[hub] unreadable event: wanted JSON",
    ]);
  });

  it("never prints what the hub wrote", () => {
    const lines: string[] = [];
    const reader = new EventReader((line) => lines.push(line));
    reader.read(JSON.stringify(edit("lab", "name", { "<script>": "</script>" })));
    reader.read(JSON.stringify(edit("error", "message", ["\u001b[31m"])));
    expect(lines).toEqual(["[hub] unreadable event lab at name: wanted string", "[hub] unreadable event error at message: wanted string"]);
  });
});

describe("fuzzing the client with hub frames", () => {
  beforeEach(() => {
    installFakeSocket();
    setLanguage("en");
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  // Any JSON at any member of a good event, members removed, or any JSON object with the event's type.
  const mutated = (type: EventType) =>
    fc.oneof(
      fc.record({ path: fc.array(fc.nat(), { maxLength: 4 }), value: fc.jsonValue(), drop: fc.boolean() }).map(({ path, value, drop }) => {
        const copy: Record<string, unknown> = structuredClone(GOOD[type]);
        let node: unknown = copy;
        for (const [i, step] of path.entries()) {
          if (typeof node !== "object" || node === null) break;
          const keys = Object.keys(node).filter((k) => k !== "type");
          if (keys.length === 0) break;
          const key = keys[step % keys.length];
          const child: unknown = Reflect.get(node, key);
          if (typeof child !== "object" || child === null || i === path.length - 1) {
            if (drop) Reflect.deleteProperty(node, key);
            else Reflect.set(node, key, value);
            break;
          }
          node = child;
        }
        return copy;
      }),
      fc.dictionary(fc.string(), fc.jsonValue()).map((d) => ({ ...d, type })),
    );

  for (const type of EVENT_TYPES as EventType[]) {
    it(`${type}: random frames never throw out of the client`, () => {
      const client = new HubClient("ws://hub.test/console");
      client.start();
      const sock = FakeSocket.latest();
      sock.open();
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      // Sign in first, so that the events for signed-in consoles have somewhere to go.
      const login = client.login("ann", "1234").catch(() => null);
      sock.receive({ type: "auth", request_id: sock.lastOfType("login")!.request_id, result: GOOD.auth.result });
      fc.assert(
        fc.property(mutated(type), (frame) => {
          expect(() => sock.receive(JSON.stringify(frame))).not.toThrow();
          const state = client.getState();
          expect(Array.isArray(state.devices) && state.devices.every((d) => typeof d.id === "string")).toBe(true);
        }),
        { numRuns: 300, seed: 45 },
      );
      // Nothing that passed the boundary broke the reducer.
      expect(error).not.toHaveBeenCalled();
      client.stop();
      return login;
    });
  }
});
