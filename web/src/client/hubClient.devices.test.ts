import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeSocket, device, installFakeSocket } from "../testing/fakes";
import { HubClient } from "./hubClient";
import type { DeviceView } from "./protocol";
import { setLanguage } from "../i18n/language";

// A client whose frames run when the test says, signed in with a first list.
function openClient() {
  const frames: Array<() => void> = [];
  const client = new HubClient("ws://hub.test/console", { frame: (work) => frames.push(work) });
  client.start();
  const sock = FakeSocket.latest();
  sock.open();
  sock.receive({ type: "welcome", protocol: 1, lab_name: "Lab", needs_setup: false, lab_fingerprint: "ab12", version: "0.1.10" });
  sock.receive({ type: "snapshot", devices: [device("a"), device("b"), device("c")] });
  const drawFrame = () => frames.splice(0).forEach((f) => f());
  const told = { list: 0, a: 0, b: 0, c: 0 };
  client.subscribe(() => told.list++);
  for (const id of ["a", "b", "c"] as const) client.subscribeDevice(id, () => told[id]++);
  return { client, sock, drawFrame, told, frames };
}

beforeEach(() => {
  installFakeSocket();
  setLanguage("en");
});
afterEach(() => FakeSocket.all.forEach((s) => s.close()));

describe("PC reports within one frame", () => {
  it("are published together: one list, one sort, each reporting PC told once", () => {
    const { client, sock, drawFrame, told, frames } = openClient();
    const before = client.getState().devices;
    sock.receive({ type: "device", device: device("a", { locked: true }) });
    sock.receive({ type: "device", device: device("a", { locked: true, hand: { since: 5, note: null } }) });
    sock.receive({ type: "device", device: device("b", { user: "sok" }) });
    // Nothing is published before the frame, and one frame is asked for.
    expect(client.getState().devices).toBe(before);
    expect(frames).toHaveLength(1);
    expect(told).toEqual({ list: 0, a: 0, b: 0, c: 0 });
    drawFrame();
    expect(told).toEqual({ list: 1, a: 1, b: 1, c: 0 });
    const after = client.getState().devices;
    expect(after.find((d) => d.id === "a")).toMatchObject({ locked: true, hand: { since: 5 } });
    expect(client.shownDevice("b")?.user).toBe("sok");
    // The PC that did not report keeps its object, so its tile is not drawn again.
    expect(after.find((d) => d.id === "c")).toBe(before.find((d) => d.id === "c"));
  });

  // [what changed, changes the list]
  const reports: Array<[string, Partial<DeviceView>, boolean]> = [
    ["last contact only", { last_seen: 99 }, false],
    ["load and memory only", { cpu_percent: 80, mem_used_mb: 2, mem_total_mb: 4 }, false],
    ["the user", { user: "dara" }, true],
    ["a raised hand", { hand: { since: 1, note: "help" } }, true],
    ["the blocked sites", { blocked: ["x.com"] }, true],
    ["going offline", { presence: "offline" }, true],
  ];
  it.each(reports)("%s %j: list republished %s; the latest report is readable", (_what, extra, shows) => {
    const { client, sock, drawFrame, told } = openClient();
    const listed = client.shownDevice("a");
    sock.receive({ type: "device", device: device("a", extra) });
    drawFrame();
    expect(told.list).toBe(shows ? 1 : 0);
    expect(told.a).toBe(1);
    expect(client.shownDevice("a") === listed).toBe(!shows);
    expect(client.latestDevice("a")).toMatchObject(extra);
  });

  it("a quiet report then a shown one: the list takes both", () => {
    const { client, sock, drawFrame } = openClient();
    sock.receive({ type: "device", device: device("a", { cpu_percent: 70 }) });
    drawFrame();
    sock.receive({ type: "device", device: device("a", { cpu_percent: 70, locked: true }) });
    drawFrame();
    expect(client.getState().devices.find((d) => d.id === "a")).toMatchObject({ cpu_percent: 70, locked: true });
  });

  it("another event publishes the waiting reports first, in order", () => {
    const { client, sock, told, frames } = openClient();
    sock.receive({ type: "device", device: device("d") });
    sock.receive({ type: "snapshot", devices: [device("e")] });
    expect(client.getState().devices.map((d) => d.id)).toEqual(["e"]);
    expect(client.shownDevice("d")).toBeNull();
    sock.receive({ type: "device", device: device("a", { locked: true }) });
    sock.receive({ type: "lab", name: "Lab 7" });
    expect(client.getState()).toMatchObject({ labName: "Lab 7" });
    expect(client.getState().devices.map((d) => d.id)).toEqual(["a", "e"]);
    expect(told.a).toBeGreaterThan(0);
    // The frame asked for earlier finds nothing left to publish.
    const list = told.list;
    frames.splice(0).forEach((f) => f());
    expect(told.list).toBe(list);
  });

  it("the listeners of one PC stop with their unsubscribe", () => {
    const { client, sock, drawFrame } = openClient();
    let calls = 0;
    const stop = client.subscribeDevice("a", () => calls++);
    sock.receive({ type: "device", device: device("a", { app: "Writer" }) });
    drawFrame();
    stop();
    sock.receive({ type: "device", device: device("a", { app: "Calc" }) });
    drawFrame();
    expect(calls).toBe(1);
  });
});
