import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeSocket, device, installFakeSocket } from "../testing/fakes";
import { HubClient } from "./hubClient";
import { backoffDelay, hubUrlFrom, DEFAULT_HUB_URL } from "./connection";
import { buildUploadFrame, readThumbnailFrame } from "./frames";
import { makeDeviceCompare } from "./deviceOrder";
import { readToken, writeToken } from "./sessionToken";
import { setLanguage } from "../i18n/language";

function thumb(id: string, opts: { version?: number; format?: number; image?: number[]; idLength?: number } = {}): Uint8Array {
  const idBytes = new TextEncoder().encode(id);
  const image = opts.image ?? [1, 2, 3];
  const out = new Uint8Array(3 + idBytes.length + 13 + image.length);
  const v = new DataView(out.buffer);
  out[0] = 84;
  out[1] = opts.version ?? 1;
  out[2] = opts.idLength ?? idBytes.length;
  out.set(idBytes, 3);
  const at = 3 + idBytes.length;
  v.setBigUint64(at, 1_700_000_000_123n);
  v.setUint16(at + 8, 480);
  v.setUint16(at + 10, 300);
  out[at + 12] = opts.format ?? 1;
  out.set(image, at + 13);
  return out;
}

function openClient(): { client: HubClient; sock: FakeSocket } {
  const client = new HubClient("ws://hub.test/console");
  client.start();
  const sock = FakeSocket.latest();
  sock.open();
  sock.receive({ type: "welcome", protocol: 1, lab_name: "Lab", needs_setup: false, lab_fingerprint: "ab12", version: "0.1.10" });
  return { client, sock };
}

function signIn(client: HubClient, sock: FakeSocket, role = "admin") {
  const p = client.login("ann", "secret1");
  const req = sock.lastOfType("login")!;
  sock.receive({ type: "auth", request_id: req.request_id, result: { ok: true, error: null, user: { name: "ann", role }, token: "tok1" } });
  return p;
}

beforeEach(() => {
  installFakeSocket();
  setLanguage("en");
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("thumbnail frames", () => {
  const cases: Array<[string, Uint8Array, { id: string; image: number } | null]> = [
    ["a plain jpeg", thumb("pc-1"), { id: "pc-1", image: 3 }],
    ["exactly 3+n+13 bytes: empty picture", thumb("pc-1", { image: [] }), { id: "pc-1", image: 0 }],
    ["id length 0", thumb("pc-1", { idLength: 0 }), null],
    ["version 2", thumb("pc-1", { version: 2 }), null],
    ["format 4", thumb("pc-1", { format: 4 }), null],
    ["one byte short", thumb("pc-1", { image: [] }).slice(0, 3 + 4 + 12), null],
    ["not a T frame", Uint8Array.of(85, 1, 1), null],
    ["two bytes", Uint8Array.of(84, 1), null],
  ];
  for (const [name, bytes, want] of cases) {
    it(name, () => {
      const got = readThumbnailFrame(bytes);
      if (!want) return expect(got).toBeNull();
      expect(got).not.toBeNull();
      expect(got!.deviceId).toBe(want.id);
      expect(got!.image.length).toBe(want.image);
      expect(got!.takenAt).toBe(1_700_000_000_123);
      expect([got!.width, got!.height, got!.mime]).toEqual([480, 300, "image/jpeg"]);
    });
  }

  it("puts a readable frame into the picture store and ignores junk", () => {
    const { client, sock } = openClient();
    sock.receiveBinary(thumb("pc-9", { format: 3 }));
    sock.receiveBinary(thumb("pc-8", { version: 2 }));
    expect(client.pictures.get("pc-9")?.url).toMatch(/^blob:/);
    expect(client.pictures.get("pc-8")).toBeNull();
  });

  it("builds upload frames with the share id and a big-endian file index", () => {
    const f = buildUploadFrame("00112233445566778899aabbccddeeff", 258, Uint8Array.of(7, 8));
    expect([...f.slice(0, 2)]).toEqual([85, 1]);
    expect([...f.slice(2, 18)]).toEqual([0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff]);
    expect([...f.slice(18)]).toEqual([1, 2, 7, 8]);
  });
});

describe("hub address", () => {
  const cases: Array<[string, string]> = [
    ["", DEFAULT_HUB_URL],
    ["?hub=ws://127.0.0.1:9/console", "ws://127.0.0.1:9/console"],
    ["?hub=wss://lab:7400/console", "wss://lab:7400/console"],
    ["?hub=http://evil.example/", DEFAULT_HUB_URL],
    ["?hub=javascript:alert(1)", DEFAULT_HUB_URL],
    ["?hub=not%20a%20url", DEFAULT_HUB_URL],
  ];
  it.each(cases)("%s", (search, want) => expect(hubUrlFrom(search)).toBe(want));
});

describe("reconnection", () => {
  it("backs off 1, 2, 4, 8, 10, 10 s and starts again after an open", () => {
    vi.useFakeTimers();
    expect([0, 1, 2, 3, 4, 5].map(backoffDelay)).toEqual([1000, 2000, 4000, 8000, 10000, 10000]);
    const client = new HubClient("ws://hub.test/console");
    client.start();
    const seen: number[] = [];
    for (let i = 0; i < 6; i++) {
      const before = FakeSocket.all.length;
      FakeSocket.latest().serverClose();
      expect(client.getState().connection).toBe("closed");
      let waited = 0;
      while (FakeSocket.all.length === before) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      seen.push(waited);
    }
    expect(seen).toEqual([1000, 2000, 4000, 8000, 10000, 10000]);
    FakeSocket.latest().open();
    FakeSocket.latest().serverClose();
    vi.advanceTimersByTime(999);
    const count = FakeSocket.all.length;
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all.length).toBe(count + 1);
    client.stop();
  });

  it("says hello on open and clears the error", () => {
    const { client, sock } = openClient();
    expect(sock.texts()[0]).toEqual({ type: "hello", protocol: 1 });
    expect(client.getState().connection).toBe("open");
    expect(client.getState().error).toBeNull();
  });

  const closes: Array<[string, number, boolean, "quiet" | "closed"]> = [
    ["4001 while signed out comes back at once, quietly", 4001, false, "quiet"],
    ["4001 while signed in is an ordinary close", 4001, true, "closed"],
    ["1006 while signed out is an ordinary close", 1006, false, "closed"],
  ];
  it.each(closes)("%s", async (_name, code, signedIn, want) => {
    vi.useFakeTimers();
    const { client, sock } = openClient();
    if (signedIn) await signIn(client, sock);
    const connections: string[] = [];
    client.subscribe(() => connections.push(client.getState().connection));
    const before = FakeSocket.all.length;
    sock.serverClose(code);
    if (want === "quiet") {
      expect(FakeSocket.all.length).toBe(before + 1);
      expect(connections).not.toContain("closed");
      expect(connections).not.toContain("connecting");
    } else {
      expect(FakeSocket.all.length).toBe(before);
      expect(connections).toContain("closed");
    }
    client.stop();
  });

  it("ignores the close of a stale socket", () => {
    vi.useFakeTimers();
    const { client, sock } = openClient();
    sock.serverClose(4001);
    const fresh = FakeSocket.latest();
    fresh.open();
    sock.serverClose(1006);
    expect(client.getState().connection).toBe("open");
    client.stop();
  });
});

describe("requests", () => {
  it("fails at once when the socket is not open", async () => {
    const client = new HubClient("ws://hub.test/console");
    client.start();
    await expect(client.renameLab("x")).rejects.toThrow("Not connected to the lab");
  });

  it("a close rejects every waiting request in every table", async () => {
    const { client, sock } = openClient();
    await signIn(client, sock);
    const waits = [
      client.renameLab("x"), client.command([], { kind: "unlock" }), client.audit(),
      client.previewUsageReport(), client.login("a", "b"),
    ].map((p) => p.then(() => "resolved", (e: Error) => e.message));
    sock.serverClose(1006);
    expect(await Promise.all(waits)).toEqual(Array(5).fill("Connection to the lab lost"));
    client.stop();
  });

  it("times out after 15 s in the language current then", async () => {
    vi.useFakeTimers();
    const { client } = openClient();
    const p = client.renameLab("x").catch((e: Error) => e.message);
    vi.advanceTimersByTime(14_999);
    setLanguage("km");
    vi.advanceTimersByTime(1);
    expect(await p).toBe("បន្ទប់មិនឆ្លើយតប");
    client.stop();
  });

  it("a done answers an audit too, and a later command_result finds nothing", async () => {
    const { client, sock } = openClient();
    await signIn(client, sock, "teacher");
    const audit = client.audit(20, 0, { who: "ann" }).catch((e: Error) => e.message);
    const a = sock.lastOfType("audit")!;
    expect(a).toMatchObject({ limit: 20, offset: 0, who: "ann" });
    expect("action" in a).toBe(false);
    sock.receive({ type: "done", request_id: a.request_id, ok: false, error: "Only lab admins can do this." });
    expect(await audit).toBe("Only lab admins can do this.");

    setLanguage("km");
    const cmd = client.command(["pc-1"], { kind: "lock", message: null, blank: false }).catch((e: Error) => e.message);
    const c = sock.lastOfType("command")!;
    sock.receive({ type: "done", request_id: c.request_id, ok: false, error: "Only lab admins can do this." });
    sock.receive({ type: "command_result", result: { request_id: c.request_id, action: "lock", sent: 1, ok: 1, failed: [] } });
    expect(await cmd).toBe("មានតែអ្នកគ្រប់គ្រងបន្ទប់ ទើបធ្វើបាន។");
    const refused = client.renameLab("x").catch((e: Error) => e.message);
    sock.receive({ type: "done", request_id: sock.lastOfType("rename_lab")!.request_id, ok: false, error: null });
    expect(await refused).toBe("បន្ទប់បដិសេធសំណើនេះ។");
    client.stop();
  });

  it("keeps the state when an event cannot be handled, and names each fault once", () => {
    const { client, sock } = openClient();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const before = client.getState();
    for (let round = 0; round < 3; round++) {
      for (const bad of ["{not json", JSON.stringify({ type: "snapshot", devices: [device("a"), { id: 3 }] }), JSON.stringify({ type: "lab" }), "[]"]) {
        sock.receive(bad);
      }
      // the same fault at another element of the list is the same place
      sock.receive({ type: "snapshot", devices: [{ id: 4 }] });
    }
    sock.receive({ type: "no_such_event" });
    expect(client.getState()).toBe(before);
    expect(warn.mock.calls).toEqual([
      ["[hub] unreadable event: wanted JSON"],
      ["[hub] unreadable event snapshot at devices[1].id: wanted string"],
      ["[hub] unreadable event lab at name: wanted present"],
      ["[hub] unreadable event: wanted an object"],
    ]);
    client.stop();
  });

  it("names a protocol mismatch and carries on", () => {
    const client = new HubClient("ws://hub.test/console");
    client.start();
    const sock = FakeSocket.latest();
    sock.open();
    writeToken("old");
    sock.receive({ type: "welcome", protocol: 2, lab_name: "L", needs_setup: false, lab_fingerprint: "", version: "9" });
    expect(client.getState().error).toBe("The lab uses protocol 2; this app uses 1.");
    expect(sock.lastOfType("resume")).toMatchObject({ token: "old" });
    client.stop();
  });
});

describe("sign-in", () => {
  // [name, stored token before, waiting entry?, result ok, user after, token after]
  const rules: Array<[string, string | null, boolean, boolean, boolean, string | null]> = [
    ["ok with a waiting entry stores the new token", null, true, true, true, "tok1"],
    ["failure with a waiting entry and a token drops both", "old", true, false, false, null],
    ["failure with a waiting entry and no token changes nothing", null, true, false, false, null],
    ["failure without a waiting entry drops the token", "old", false, false, false, null],
    ["ok without a waiting entry still signs in", null, false, true, true, "tok1"],
  ];
  it.each(rules)("%s", async (_name, stored, waiting, ok, userAfter, tokenAfter) => {
    const { client, sock } = openClient();
    if (stored) writeToken(stored);
    let id = "nobody-waits";
    let pending: Promise<unknown> | null = null;
    if (waiting) {
      pending = client.login("ann", "pin");
      id = sock.lastOfType("login")!.request_id as string;
    }
    sock.receive({
      type: "auth", request_id: id,
      result: ok ? { ok: true, error: null, user: { name: "ann", role: "admin" }, token: "tok1" } : { ok: false, error: "Name or PIN is not right.", user: null, token: null },
    });
    if (pending) expect(await pending).toMatchObject({ ok });
    expect(client.getState().user !== null).toBe(userAfter);
    expect(readToken()).toBe(tokenAfter);
    client.stop();
  });

  it("re-sends watch and live view after every sign-in", async () => {
    const { client, sock } = openClient();
    client.watch(["b", "a", "b"]);
    client.liveView("a");
    expect(sock.lastOfType("watch")).toBeUndefined();
    await signIn(client, sock);
    expect(sock.lastOfType("watch")).toEqual({ type: "watch", devices: ["a", "b"] });
    expect(sock.lastOfType("live_view")).toEqual({ type: "live_view", device: "a" });
    const count = sock.texts().length;
    client.watch(["a", "b"]);
    client.liveView("a");
    expect(sock.texts().length).toBe(count);
    client.stop();
  });

  it("resumes after every welcome, and a failed resume shows nothing", async () => {
    vi.useFakeTimers();
    const { client, sock } = openClient();
    await signIn(client, sock);
    sock.serverClose(1006);
    vi.advanceTimersByTime(1000);
    const next = FakeSocket.latest();
    next.open();
    next.receive({ type: "welcome", protocol: 1, lab_name: "Lab", needs_setup: false, lab_fingerprint: "", version: "" });
    const resume = next.lastOfType("resume")!;
    expect(resume.token).toBe("tok1");
    next.receive({ type: "auth", request_id: resume.request_id, result: { ok: false, error: "Your session ended. Log in again.", user: null, token: null } });
    expect(client.getState().user).toBeNull();
    expect(client.getState().signedOutReason).toBeNull();
    expect(readToken()).toBeNull();
    client.stop();
  });

  it("a local sign-out keeps only what belongs to the page", async () => {
    const { client, sock } = openClient();
    await signIn(client, sock);
    sock.receive({ type: "snapshot", devices: [device("pc-1")] });
    sock.receive({ type: "room", room: { rows: 1, cols: 1, seats: [] } });
    sock.receive({ type: "class", class: { name: "Maths", by: "ann", since: 1 } });
    sock.receive({ type: "presenting", presenting: { by: "ann", mode: "window", targets: [], since: 1 } });
    sock.receive({ type: "users", users: [{ name: "ann", role: "admin", created: 1, last_login: null }] });
    sock.receive({ type: "error", message: "Log in first." });
    sock.receiveBinary(thumb("pc-1"));
    client.watch(["pc-1"]);
    sock.receive({ type: "signed_out", reason: "Your session ended. Log in again." });
    const s = client.getState();
    expect(s).toMatchObject({
      user: null, devices: [], users: [], room: null, pairing: null, update: null, usage: null, shares: {},
      signedOutReason: "Your session ended. Log in again.", labName: "Lab", error: "Log in first.",
      presenting: { by: "ann" },
    });
    expect(s.class).toBeUndefined();
    expect(client.pictures.get("pc-1")).toBeNull();
    expect(readToken()).toBeNull();
    await signIn(client, sock);
    expect(sock.lastOfType("watch")).toEqual({ type: "watch", devices: ["pc-1"] });
    client.logout();
    expect(sock.lastOfType("logout")).toEqual({ type: "logout" });
    expect(client.getState().signedOutReason).toBeNull();
    client.stop();
  });

  it("keeps three values of class", () => {
    const { client, sock } = openClient();
    expect(client.getState().class).toBeUndefined();
    sock.receive({ type: "class", class: null });
    expect(client.getState().class).toBeNull();
    sock.receive({ type: "class", class: { name: "Art", by: "b", since: 2 } });
    expect(client.getState().class).toMatchObject({ name: "Art" });
    client.stop();
  });
});

describe("devices", () => {
  it("orders named PCs first, digits by value, then by id", () => {
    const list = [
      device("z", { hostname: "host-b" }), device("y", { name: "PC 10" }), device("x", { name: "PC 2" }),
      device("w", { hostname: "Host-A" }), device("v", { hostname: "host-b" }),
    ];
    for (const locale of ["en-GB", "km-KH"]) {
      expect([...list].sort(makeDeviceCompare(locale)).map((d) => d.id)).toEqual(["x", "y", "w", "v", "z"]);
    }
  });

  it("a snapshot rebuilds the list and drops pictures; a device event upserts", async () => {
    const { client, sock } = openClient();
    await signIn(client, sock);
    sock.receive({ type: "snapshot", devices: [device("a"), device("b")] });
    sock.receiveBinary(thumb("a"));
    sock.receiveBinary(thumb("b"));
    sock.receive({ type: "device", device: device("b", { presence: "offline" }) });
    expect(client.pictures.get("b")).toBeNull();
    sock.receive({ type: "device", device: device("c") });
    expect(client.getState().devices.map((d) => d.id)).toEqual(["a", "b", "c"]);
    sock.receive({ type: "snapshot", devices: [device("c")] });
    expect(client.getState().devices.map((d) => d.id)).toEqual(["c"]);
    expect(client.pictures.get("a")).toBeNull();
    client.stop();
  });

  it("revokes a replaced picture only after the new one is stored", () => {
    const { client, sock } = openClient();
    const revoke = vi.spyOn(URL, "revokeObjectURL");
    sock.receiveBinary(thumb("a"));
    const first = client.pictures.get("a")!.url;
    sock.receiveBinary(thumb("a"));
    expect(revoke).toHaveBeenCalledWith(first);
    expect(client.pictures.get("a")!.url).not.toBe(first);
    client.stop();
  });
});

describe("sending files", () => {
  function files(...sizes: number[]): File[] {
    return sizes.map((n, i) => new File([new Uint8Array(n).fill(i + 1)], `f${i}.bin`));
  }

  it("slices 300,000 + 0 bytes into two frames and reports progress", async () => {
    const { client, sock } = openClient();
    await signIn(client, sock);
    const progress: number[] = [];
    const done = client.sendFiles(["pc-1"], files(300_000, 0), (f) => progress.push(f));
    const offer = sock.lastOfType("share_files")!;
    expect(offer.files).toEqual([{ name: "f0.bin", size: 300_000 }, { name: "f1.bin", size: 0 }]);
    expect(offer.share_id).toMatch(/^[0-9a-f]{32}$/);
    sock.receive({ type: "share", share: { id: offer.share_id, by: "ann", at: 1, files: [], targets: [], uploaded: false, done: false } });
    sock.receive({ type: "share", share: { id: "f".repeat(32), by: "bob", at: 1, files: [], targets: [], uploaded: false, done: false } });
    expect(Object.keys(client.getState().shares)).toEqual([offer.share_id]);
    sock.receive({ type: "done", request_id: offer.request_id, ok: true, error: null });
    expect(await done).toBe(offer.share_id);
    expect(sock.binaries().map((b) => b.length - 20)).toEqual([262_144, 37_856]);
    expect(sock.binaries().every((b) => b[18] === 0 && b[19] === 0)).toBe(true);
    expect(progress).toEqual([262_144 / 300_000, 1, 1]);
    client.stop();
  });

  it("stops when the socket is replaced during the upload", async () => {
    vi.useFakeTimers();
    const { client, sock } = openClient();
    await signIn(client, sock);
    const result = client.sendFiles([], files(600_000), () => {}).catch((e: Error) => e.message);
    sock.bufferedAmount = 5_000_000;
    sock.receive({ type: "done", request_id: sock.lastOfType("share_files")!.request_id, ok: true, error: null });
    await vi.advanceTimersByTimeAsync(100);
    // held back while the socket has more than 4 MiB queued
    expect(sock.binaries().length).toBe(0);
    sock.serverClose(1006);
    await vi.advanceTimersByTimeAsync(1000);
    FakeSocket.latest().open();
    await vi.advanceTimersByTimeAsync(100);
    expect(await result).toBe("Connection to the lab lost");
    expect(FakeSocket.latest().binaries().length).toBe(0);
    client.stop();
  });

  it("waits while more than 4 MiB are queued, then goes on", async () => {
    vi.useFakeTimers();
    const { client, sock } = openClient();
    await signIn(client, sock);
    const progress: number[] = [];
    const done = client.sendFiles([], files(600_000), (f) => progress.push(f));
    sock.bufferedAmount = 4_194_305;
    sock.receive({ type: "done", request_id: sock.lastOfType("share_files")!.request_id, ok: true, error: null });
    await vi.advanceTimersByTimeAsync(200);
    expect(sock.binaries().length).toBe(0);
    sock.bufferedAmount = 4_194_304;
    await vi.advanceTimersByTimeAsync(200);
    expect(sock.binaries().length).toBe(3);
    // the last wait is for an empty send queue
    expect(progress).toEqual([262_144 / 600_000, 524_288 / 600_000, 1]);
    sock.bufferedAmount = 0;
    await vi.advanceTimersByTimeAsync(40);
    expect(await done).toMatch(/^[0-9a-f]{32}$/);
    expect(progress.at(-1)).toBe(1);
    expect(progress.length).toBe(4);
    client.stop();
  });

  it("an empty file sends no frame and progress still ends at 1", async () => {
    const { client, sock } = openClient();
    await signIn(client, sock);
    const progress: number[] = [];
    const done = client.sendFiles([], files(0), (f) => progress.push(f));
    sock.receive({ type: "done", request_id: sock.lastOfType("share_files")!.request_id, ok: true, error: null });
    await done;
    expect(sock.binaries()).toEqual([]);
    expect(progress).toEqual([1]);
    client.stop();
  });
});
