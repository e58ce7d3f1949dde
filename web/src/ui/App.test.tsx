import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { App } from "./App";
import { HubClient } from "../client/hubClient";
import { setLanguage } from "../i18n/language";
import { FakeAudioContext, FakeIntersectionObserver, FakeSocket, device, installFakeSocket, rawDevice } from "../testing/fakes";
import { writeToken } from "../client/sessionToken";
import { Recover } from "./Recover";

function welcome(sock: FakeSocket, needsSetup: boolean, labName = "Lab 2") {
  act(() => sock.receive({ type: "welcome", protocol: 1, lab_name: labName, needs_setup: needsSetup, lab_fingerprint: "ab12 cd34", version: "0.1.10" }));
}

function startApp(): { client: HubClient; sock: () => FakeSocket } {
  const client = new HubClient("ws://hub.test/console");
  client.start();
  render(<App client={client} />);
  return { client, sock: () => FakeSocket.latest() };
}

function signIn(sock: FakeSocket, role: "admin" | "teacher" = "admin", devices: unknown[] = []) {
  act(() => {
    sock.receive({ type: "auth", request_id: "x", result: { ok: true, error: null, user: { name: "ann", role }, token: "t" } });
    sock.receive({ type: "snapshot", devices });
  });
}

const type = (label: string | RegExp, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

beforeEach(() => {
  installFakeSocket();
  FakeIntersectionObserver.instances = [];
  vi.stubGlobal("IntersectionObserver", FakeIntersectionObserver);
  setLanguage("en");
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("sign-in screen", () => {
  it("shows log-in with Connecting… until a welcome asks for set-up", () => {
    const { client, sock } = startApp();
    expect(screen.getByRole("heading", { name: "Log In" })).toBeTruthy();
    expect(screen.getByText("Connecting…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Log In" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => sock().open());
    welcome(sock(), true);
    expect(screen.getByRole("heading", { name: "Set Up Talvek Kiv" })).toBeTruthy();
    expect(screen.queryByText("Connecting…")).toBeNull();
    expect((screen.getByLabelText("Lab name") as HTMLInputElement).value).toBe("Lab 2");
    expect(screen.getByText("ab12 cd34").getAttribute("lang")).toBe("en");
    client.stop();
  });

  it("PINs that differ send nothing, and an edit clears the error", () => {
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), true);
    type("Name", "Ann");
    type("PIN", "246810");
    type("Confirm PIN", "246811");
    fireEvent.click(screen.getByRole("button", { name: "Create Admin Account" }));
    expect(screen.getByRole("alert").textContent).toBe("PINs don't match.");
    expect(sock().lastOfType("setup")).toBeUndefined();
    // under Confirm PIN, both PIN fields marked
    expect(screen.getByLabelText("Confirm PIN").getAttribute("aria-describedby")).toBe(screen.getByRole("alert").id);
    expect(screen.getByLabelText("PIN").getAttribute("aria-invalid")).toBe("true");
    type("Confirm PIN", "246810");
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Create Admin Account" }));
    expect(sock().lastOfType("setup")).toMatchObject({ name: "Ann", pin: "246810", lab_name: "Lab 2" });
    client.stop();
  });

  it("a cleared lab name keeps the set-up form from being sent", () => {
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), true);
    type("Name", "Ann");
    type("PIN", "246810");
    type("Confirm PIN", "246810");
    const submit = screen.getByRole("button", { name: "Create Admin Account" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(false);
    type("Lab name", "");
    expect((screen.getByLabelText("Lab name") as HTMLInputElement).value).toBe("");
    expect(submit.disabled).toBe(true);
    welcome(sock(), true, "Renamed");
    expect((screen.getByLabelText("Lab name") as HTMLInputElement).value).toBe("");
    client.stop();
  });

  it("shows hub errors under the PIN in the current language", async () => {
    setLanguage("km");
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    type("ឈ្មោះ", "Ann");
    type("លេខសម្ងាត់", "999999");
    fireEvent.click(screen.getByRole("button", { name: "ចូល" }));
    const login = sock().lastOfType("login")!;
    await act(async () => sock().receive({ type: "auth", request_id: login.request_id, result: { ok: false, error: "Name or PIN is not right.", user: null, token: null } }));
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe("ឈ្មោះ ឬលេខសម្ងាត់មិនត្រឹមត្រូវ។");
    expect(screen.getByLabelText("លេខសម្ងាត់").getAttribute("aria-describedby")).toBe(alert.id);
    fireEvent.click(screen.getByRole("button", { name: "ចូល" }));
    const again = sock().lastOfType("login")!;
    await act(async () => sock().receive({ type: "auth", request_id: again.request_id, result: { ok: false, error: null, user: null, token: null } }));
    expect(screen.getByRole("alert").textContent).toBe("ចូលមិនបាន។");
    client.stop();
  });

  it("a failed resume shows no notice; a signed_out reason does", async () => {
    writeToken("stale");
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    const resume = sock().lastOfType("resume")!;
    await act(async () => sock().receive({ type: "auth", request_id: resume.request_id, result: { ok: false, error: "Your session ended. Log in again.", user: null, token: null } }));
    expect(screen.queryByRole("status")).toBeNull();
    signIn(sock());
    expect(screen.queryByRole("heading", { name: "Log In" })).toBeNull();
    act(() => sock().receive({ type: "signed_out", reason: "Your session ended. Log in again." }));
    expect(screen.getByRole("status").textContent).toBe("Your session ended. Log in again.");
    client.stop();
  });

  it("typed fields survive a quiet reconnection", () => {
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    type("Name", "Ann");
    type("PIN", "135790");
    const first = sock();
    act(() => first.serverClose(4001));
    expect(sock()).not.toBe(first);
    act(() => sock().open());
    welcome(sock(), false);
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Ann");
    expect((screen.getByLabelText("PIN") as HTMLInputElement).value).toBe("135790");
    client.stop();
  });
});

describe("lab screen", () => {
  function twelve() {
    return Array.from({ length: 12 }, (_, i) =>
      device(`pc-${String(i + 1).padStart(2, "0")}`, { presence: i < 3 ? "online" : "offline" }),
    );
  }

  it("names the targets: offline-only selection counts but targets none", () => {
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    signIn(sock(), "admin", twelve());
    expect(screen.getByText("3 of 12 PCs online")).toBeTruthy();
    const tiles = screen.getAllByRole("button", { pressed: false }).filter((b) => b.dataset.device);
    expect(tiles).toHaveLength(12);
    fireEvent.click(tiles[5]);
    fireEvent.click(tiles[6]);
    expect(screen.getByText("3 of 12 PCs online · 2 selected")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByText("3 of 12 PCs online")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^Offline \d+$/ }));
    fireEvent.keyDown(window, { key: "a", ctrlKey: true });
    expect(screen.getByText("3 of 12 PCs online · 9 selected")).toBeTruthy();
    client.stop();
  });

  it("shows a hostile hostname as text", () => {
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false, "<i>lab</i>");
    signIn(sock(), "teacher", [device("pc-1", { hostname: "<b>x</b>", app: "<img src=x onerror=alert(1)>" })]);
    expect(screen.getAllByText("<b>x</b>").length).toBeGreaterThan(0);
    expect(document.querySelector("b, i, img[src='x']")).toBeNull();
    expect(screen.getByRole("heading", { name: "<i>lab</i>" })).toBeTruthy();
    client.stop();
  });

  it("shows the class banner only once the hub says no class runs", () => {
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    signIn(sock(), "teacher", [device("pc-1")]);
    expect(screen.queryByText("Screens show during a class")).toBeNull();
    act(() => sock().receive({ type: "class", class: null }));
    expect(screen.getByText("Screens show during a class")).toBeTruthy();
    act(() => sock().receive({ type: "class", class: { name: "Maths 7A", by: "ann", since: 1 } }));
    expect(screen.queryByText("Screens show during a class")).toBeNull();
    expect(screen.getByRole("heading", { name: "Maths 7A" })).toBeTruthy();
    expect(document.title).toBe("Maths 7A – Talvek Kiv");
    client.stop();
  });

  it("watches the tiles in view, and nothing while the page is hidden", () => {
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    signIn(sock(), "admin", [device("a"), device("b"), device("c")]);
    const observer = FakeIntersectionObserver.instances[0];
    expect(observer.options?.rootMargin).toBe("200px 0px 200px 0px");
    act(() => observer.show((el) => (el as HTMLElement).dataset.device !== "b"));
    expect(sock().lastOfType("watch")).toEqual({ type: "watch", devices: ["a", "c"] });
    act(() => observer.show((el) => (el as HTMLElement).dataset.device === "c"));
    expect(sock().lastOfType("watch")).toEqual({ type: "watch", devices: ["c"] });
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(sock().lastOfType("watch")).toEqual({ type: "watch", devices: [] });
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(sock().lastOfType("watch")).toEqual({ type: "watch", devices: ["c"] });
    client.stop();
  });

  it("chimes once when a hand goes up, not for the first list", () => {
    vi.stubGlobal("AudioContext", FakeAudioContext);
    FakeAudioContext.created = 0;
    FakeAudioContext.tones = [];
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    const hand = (since: number) => ({ note: null, since });
    signIn(sock(), "admin", [device("a", { hand: hand(1) }), device("b")]);
    expect(FakeAudioContext.tones).toHaveLength(2);
    act(() => sock().receive({ type: "device", device: device("b", { hand: hand(2) }) }));
    act(() => sock().receive({ type: "device", device: device("b", { hand: hand(2), app: "x" }) }));
    act(() => sock().receive({ type: "device", device: device("a") }));
    expect(FakeAudioContext.tones.map((t) => t.frequency)).toEqual([659.25, 880, 659.25, 880]);
    expect(FakeAudioContext.tones[1].start - FakeAudioContext.tones[0].start).toBeCloseTo(0.14);
    expect(FakeAudioContext.tones[0].stop - FakeAudioContext.tones[0].start).toBeCloseTo(0.55);
    localStorage.setItem("kiv-hand-sound", "false");
    act(() => sock().receive({ type: "device", device: device("c", { hand: hand(3) }) }));
    expect(FakeAudioContext.tones).toHaveLength(4);
    expect(FakeAudioContext.created).toBe(1);
    client.stop();
  });

  it("room view: front, rows and empty desks", () => {
    localStorage.setItem("kiv-view", "room");
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    signIn(sock(), "teacher", [device("a"), device("b"), device("c")]);
    act(() => sock().receive({
      type: "room",
      room: { rows: 2, cols: 2, seats: [
        { device_id: "a", seat: { row: 0, col: 0 } }, { device_id: "b", seat: { row: 0, col: 0 } },
        { device_id: "b", seat: { row: 0, col: 1 } },
      ] },
    }));
    expect(screen.getByText("Front of the room")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Empty desk, row 2, seat 1" })).toBeTruthy();
    expect((screen.getByRole("button", { name: "Select row 2" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Not on a desk (1)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Select row 1" }));
    expect(screen.getByText(/· 2 selected$/)).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Search PCs or students"), { target: { value: "b" } });
    const tileA = document.querySelector("[data-device='a']")!;
    expect(tileA.className).toContain("dimmed");
    expect(within(document.querySelector(".room-plan") as HTMLElement).getAllByRole("button", { pressed: true })).toHaveLength(2);
    client.stop();
  });
});

describe("lab screen frame", () => {
  function signedIn(devices: unknown[] = [device("a")]) {
    const app = startApp();
    act(() => app.sock().open());
    welcome(app.sock(), false);
    signIn(app.sock(), "teacher", devices);
    return app;
  }

  it("Ctrl+B folds the sidebar and Ctrl+F brings the search back", async () => {
    const { client } = signedIn();
    fireEvent.keyDown(window, { key: "b", ctrlKey: true });
    expect(localStorage.getItem("kiv-sidebar-collapsed")).toBe("true");
    expect(screen.queryByLabelText("Search PCs or students", { selector: "input" })).toBeNull();
    expect(screen.getByRole("button", { name: "Show Sidebar" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "f", ctrlKey: true });
    expect(localStorage.getItem("kiv-sidebar-collapsed")).toBe("false");
    const search = screen.getByLabelText("Search PCs or students", { selector: "input" });
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(document.activeElement).toBe(search);
    client.stop();
  });

  it("keys typed in the search field are not lab shortcuts", () => {
    const { client } = signedIn([device("a"), device("b")]);
    fireEvent.click(document.querySelector("[data-device='a']")!);
    const search = screen.getByLabelText("Search PCs or students", { selector: "input" });
    fireEvent.keyDown(search, { key: "Escape" });
    fireEvent.keyDown(search, { key: "a", ctrlKey: true });
    expect(screen.getByText("2 of 2 PCs online · 1 selected")).toBeTruthy();
    client.stop();
  });

  it("shows the hub's error, else the address, in the warning banner", () => {
    setLanguage("km");
    const { client, sock } = signedIn();
    act(() => sock().receive({ type: "error", message: "Start a class to see the students' screens." }));
    expect(screen.getByRole("alert").textContent).toBe("ចាប់ផ្ដើមថ្នាក់ ដើម្បីមើលអេក្រង់សិស្ស។");
    client.stop();
  });

  it("names a closed connection with the hub's address", () => {
    vi.useFakeTimers();
    const { client, sock } = signedIn();
    act(() => sock().serverClose(1006));
    expect(screen.getByRole("alert").textContent).toBe("Can't reach the lab at ws://hub.test/console. Retrying…");
    expect(screen.getByRole("status").textContent).toBe("Can't reach the lab. Retrying…");
    client.stop();
  });

  it("a PC that is on but not answering says why", async () => {
    const { client } = signedIn([device("a", { presence: "missing" })]);
    const tile = document.querySelector("[data-device='a']")!;
    expect(tile.getAttribute("aria-label")).toBe("a, Not connected, not connected");
    fireEvent.click(within(tile as HTMLElement).getByRole("button", { name: "Why?" }));
    expect(await screen.findByText(/isn't answering/)).toBeTruthy();
    expect(tile.getAttribute("aria-pressed")).toBe("false");
    client.stop();
  });

  it("a countdown that arrives between slow ticks is drawn from the current time", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { client, sock } = signedIn([device("a")]);
    act(() => vi.advanceTimersByTime(14_000));
    const drawn: string[] = [];
    // Every text the veil held, including those replaced before anyone looked.
    const watcher = new MutationObserver((records) => {
      for (const r of records) if (r.type === "characterData" && r.oldValue?.includes(" in ")) drawn.push(r.oldValue);
      const veil = document.querySelector("[data-device='a'] .busy-veil");
      if (veil) drawn.push(veil.textContent ?? "");
    });
    watcher.observe(document.body, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
    for (const [op, text] of [["restart", "Restarts in 60 s"], ["shutdown", "Shuts down in 60 s"], ["log_out", "Logs out in 60 s"]] as const) {
      drawn.length = 0;
      act(() => sock().receive({ type: "device", device: device("a", { power: { op, at: Date.now() + 60_000 } }) }));
      await act(() => Promise.resolve());
      expect(screen.getByText(text)).toBeTruthy();
      expect(drawn.length).toBeGreaterThan(0);
      expect(new Set(drawn)).toEqual(new Set([text]));
      act(() => sock().receive({ type: "device", device: device("a") }));
      act(() => vi.advanceTimersByTime(14_000));
    }
    watcher.disconnect();
    client.stop();
  });

  it("the hand badge turns to minutes on the clock's next tick", () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { client } = signedIn([device("a", { hand: { note: null, since: 1_000_000 - 50_000 } })]);
    expect(screen.getByText("Hand · now")).toBeTruthy();
    act(() => vi.advanceTimersByTime(15_000));
    expect(screen.getByText("Hand · 1 min")).toBeTruthy();
    client.stop();
  });

});

describe("recovery", () => {
  it("a view that throws shows the mark, then the view again with the next state", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let explode = true;
    const View = ({ n }: { n: number }) => {
      if (explode) throw new Error("odd data");
      return <p>view {n}</p>;
    };
    const { rerender } = render(<Recover version={1}><View n={1} /></Recover>);
    expect(document.querySelector("img.logo")).not.toBeNull();
    expect(warn).toHaveBeenCalledWith("[page] a view failed");
    explode = false;
    rerender(<Recover version={2}><View n={2} /></Recover>);
    expect(screen.getByText("view 2")).toBeTruthy();
    warn.mockRestore();
    error.mockRestore();
  });

  it("drops device events with an unknown power action or hand time", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { client, sock } = startApp();
    act(() => sock().open());
    welcome(sock(), false);
    signIn(sock(), "admin", [device("a")]);
    act(() => sock().receive({ type: "device", device: rawDevice("a", { power: { op: "fly", at: 1 } }) }));
    act(() => sock().receive({ type: "device", device: rawDevice("a", { hand: { note: null, since: "x" } }) }));
    expect(warn).toHaveBeenCalledTimes(2);
    expect(screen.getByText("1 of 1 PC online")).toBeTruthy();
    warn.mockRestore();
    client.stop();
  });
});
