import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { App } from "../src/ui/App";
import { HubClient } from "../src/client/hubClient";
import { setLanguage } from "../src/i18n/language";
import { FakeIntersectionObserver, FakeSocket, device, installFakeSocket } from "./fakes";

// Three PCs: a and b online, c offline.
const DEVICES = [device("a"), device("b"), device("c", { presence: "offline" })];

function startLab(devices: unknown[] = DEVICES, role: "admin" | "teacher" = "admin") {
  const client = new HubClient("ws://hub.test/console");
  client.start();
  render(<App client={client} />);
  const sock = FakeSocket.latest();
  act(() => {
    sock.open();
    sock.receive({ type: "welcome", protocol: 1, lab_name: "Lab 2", needs_setup: false, lab_fingerprint: "ab", version: "0.1.10" });
    sock.receive({ type: "auth", request_id: "x", result: { ok: true, error: null, user: { name: "ann", role }, token: "t" } });
    sock.receive({ type: "snapshot", devices });
  });
  return { client, sock };
}

const tile = (id: string) => document.querySelector(`[data-device="${id}"]`) as HTMLElement;
const lastCommand = (sock: FakeSocket) => sock.lastOfType("command") as { request_id: string; targets: string[]; action: unknown };
// A notification found by its title, once the answer's promise has settled.
async function notice(title: string | RegExp, role: "status" | "alert" = "status") {
  const el = (await screen.findByText(title)).closest(".notice") as HTMLElement;
  expect(el.getAttribute("role")).toBe(role);
  return el;
}

function answer(sock: FakeSocket, sent: number, ok: number, failed: Array<[string, string]> = []) {
  const c = lastCommand(sock);
  // The result names the action as the audit does: a power action by its operation.
  const a = c.action as { kind: string; op?: string };
  const action = a.kind === "power" ? a.op : a.kind;
  act(() => sock.receive({
    type: "command_result",
    result: { request_id: c.request_id, action, sent, ok, failed: failed.map(([device_id, error]) => ({ device_id, error })) },
  }));
}

beforeEach(() => {
  installFakeSocket();
  localStorage.clear();
  vi.stubGlobal("IntersectionObserver", FakeIntersectionObserver);
  setLanguage("en");
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe("runAction from the bar", () => {
  it("nothing selected: every online tile is busy, targets are [], and failures become marks with Try Again", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "Lock" }));
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "lock", message: null, blank: false } });
    expect(within(tile("a")).getByText("Locking…")).toBeTruthy();
    expect(within(tile("b")).getByText("Locking…")).toBeTruthy();
    expect(within(tile("c")).queryByText("Locking…")).toBeNull();

    answer(sock, 2, 1, [["b", "PC did not answer"], ["gone", "unknown PC"]]);
    const note = await notice("1 of 2 PCs locked", "status");
    expect(note.textContent).toContain("1 PC: PC did not answer · 1 PC: Unknown PC");
    expect(screen.queryByText("Locking…")).toBeNull();
    expect(within(tile("b")).getByText("Didn't lock")).toBeTruthy();
    expect(within(tile("b")).getByText("PC did not answer")).toBeTruthy();
    expect(within(tile("a")).queryByText("Didn't lock")).toBeNull();

    // The tile's Try Again re-sends to that PC only; its mark gives way to the busy text.
    await user.click(within(tile("b")).getByRole("button", { name: "Try Again" }));
    expect(lastCommand(sock)).toMatchObject({ targets: ["b"], action: { kind: "lock" } });
    expect(within(tile("b")).getByText("Locking…")).toBeTruthy();
    expect(within(tile("b")).queryByText("Didn't lock")).toBeNull();
    expect(tile("a").getAttribute("aria-pressed")).toBe("false");

    // The notification's Try Again runs the same action on exactly the failed PCs.
    await user.click(within(note).getByRole("button", { name: "Try Again (2 PCs)" }));
    expect(lastCommand(sock)).toMatchObject({ targets: ["b", "gone"], action: { kind: "lock" } });
    client.stop();
  });

  it("a refused request shows Not sent as an alert and clears the busy texts", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "Lock" }));
    const c = lastCommand(sock);
    act(() => sock.receive({ type: "done", request_id: c.request_id, ok: false, error: "Only lab admins can do this." }));
    const alert = await notice("Not sent", "alert");
    expect(alert.textContent).toContain("Only lab admins can do this.");
    expect(screen.queryByText("Locking…")).toBeNull();
    client.stop();
  });

  it("counts locks, messages and websites for the class this computer follows", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    act(() => sock.receive({ type: "class", class: { name: "Maths", by: "ann", since: 1000 } }));
    const counts = () => JSON.parse(localStorage.getItem("kiv-lesson")!).counts;
    expect(counts()).toMatchObject({ locks: 0, messages: 0, websites: 0 });

    await user.click(screen.getByRole("button", { name: "Lock" }));
    await user.click(screen.getByRole("button", { name: "Other ways to lock" }));
    await user.click(screen.getByRole("menuitem", { name: "Blank Screens" }));
    await user.click(screen.getByRole("button", { name: "Message" }));
    await user.type(screen.getByLabelText("Message"), "  Save now  ");
    await user.click(screen.getByRole("button", { name: "Send" }));
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "message", text: "Save now" } });
    await user.click(screen.getByRole("button", { name: "Internet and websites" }));
    await user.click(screen.getByRole("menuitem", { name: /Turn Internet Off/ }));
    expect(counts()).toMatchObject({ locks: 2, messages: 1, websites: 0 });
    client.stop();
  });
});

describe("power", () => {
  it("confirms with the target count, then shows the 30-second notification whose Cancel reaches the PCs that did not fail", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(tile("a"));
    await user.click(tile("b"));
    await user.click(screen.getByRole("button", { name: "More ▾" }));
    await user.click(screen.getByRole("menuitem", { name: "Restart…" }));
    const dialog = screen.getByRole("alertdialog", { name: "Restart 2 PCs?" });
    expect(dialog.textContent).toContain("Students get 30 seconds to save their work.");
    await user.click(within(dialog).getByRole("button", { name: "Restart 2 PCs" }));
    expect(lastCommand(sock)).toMatchObject({ targets: ["a", "b"], action: { kind: "power", op: "restart" } });

    answer(sock, 2, 1, [["b", "PC did not answer"]]);
    const note = await notice("1 PC restart in 30 seconds", "status");
    expect(note.textContent).toContain("1 PC: PC did not answer");
    expect(screen.queryByText(/1 of 2 PCs restarting/)).toBeNull();
    await user.click(within(note).getByRole("button", { name: "Cancel" }));
    expect(lastCommand(sock)).toMatchObject({ targets: ["a"], action: { kind: "cancel_power" } });
    expect(screen.queryByText(/restart in 30 seconds/)).toBeNull();
    client.stop();
  });

  it("every PC failing gives the ordinary result with Try Again", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "More ▾" }));
    await user.click(screen.getByRole("menuitem", { name: "Shut Down…" }));
    await user.click(screen.getByRole("button", { name: "Shut Down 2 PCs" }));
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "power", op: "shutdown" } });
    answer(sock, 2, 0, [["a", "PC is offline"], ["b", "PC is offline"]]);
    const alert = await notice("0 of 2 PCs shutting down", "alert");
    expect(within(alert).getByRole("button", { name: "Try Again (2 PCs)" })).toBeTruthy();
    expect(screen.queryByText(/in 30 seconds/)).toBeNull();
    client.stop();
  });
});
