// The live view on the real lab screen and hub client, with a scripted socket.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { setLanguage } from "../../../i18n/language";
import { PICTURE_WAIT_MS } from "./LiveView";
import { FakeSocket, device } from "../../../testing/fakes";
import { type Role, installLabFakes, startLab as startLabWith, tileOf } from "../../../testing/labHarness";

function startLab(role: Role, devices: unknown[], klass: unknown = undefined) {
  const { client } = startLabWith({ role, devices, klass });
  return { client, sock: () => FakeSocket.latest() };
}

const liveViews = (sock: FakeSocket) => sock.texts().filter((m) => m.type === "live_view").map((m) => m.device);
const inputs = (sock: FakeSocket) => sock.texts().filter((m) => m.type === "input").map((m) => m.events);
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

async function answer(sock: FakeSocket, type: string, ok = true, error: string | null = null) {
  const request = sock.lastOfType(type)!;
  await act(async () => sock.receive({ type: "done", request_id: request.request_id, ok, error }));
}

// Takes control of pc-1 and has the hub report this account in control.
async function takeControl(sock: FakeSocket, extra: Record<string, unknown> = {}) {
  fireEvent.click(button("Take Control"));
  expect(sock.lastOfType("control")).toMatchObject({ device: "pc-1" });
  await answer(sock, "control");
  act(() => sock.receive({ type: "device", device: device("pc-1", { can_control: true, controlled_by: "ann", ...extra }) }));
  expect(screen.getByText("In Control")).toBeTruthy();
}

beforeEach(() => {
  installLabFakes();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
});

describe("opening the live view", () => {
  const cases: Array<[string, Role, unknown, boolean]> = [
    ["an admin outside a class", "admin", null, true],
    ["a teacher during a class", "teacher", { name: "7A", by: "bo", since: 1 }, true],
    ["a teacher outside a class", "teacher", null, false],
  ];
  it.each(cases)("%s", (_, role, klass, opens) => {
    const { client, sock } = startLab(role, [device("pc-1", { name: "Front", user: "sok", app: "Writer" })], klass);
    fireEvent.doubleClick(tileOf("pc-1"));
    if (opens) {
      const view = within(screen.getByRole("dialog", { name: "Front's screen" }));
      expect(view.getByText("Live")).toBeTruthy();
      expect(view.getByText("sok · Writer")).toBeTruthy();
      expect(view.getByText("The student sees “Teacher is viewing”. Each view is in the audit log.")).toBeTruthy();
      expect(liveViews(sock())).toEqual(["pc-1"]);
    } else {
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(screen.getByRole("status").textContent).toContain("Screens show during a class");
      expect(liveViews(sock())).toEqual([]);
    }
    client.stop();
  });

  it("Done and Escape close it and send live_view null; an offline PC's double-click opens nothing", () => {
    const { client, sock } = startLab("admin", [device("pc-1"), device("pc-2", { presence: "offline" })]);
    fireEvent.doubleClick(tileOf("pc-2"));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.doubleClick(tileOf("pc-1"));
    fireEvent.click(button("Done"));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "View" }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(liveViews(sock())).toEqual(["pc-1", null, "pc-1", null]);
    client.stop();
  });

  it("Space opens it for exactly one selected online PC, not from a focused button", () => {
    const { client, sock } = startLab("admin", [device("pc-1"), device("pc-2"), device("pc-3", { presence: "offline" })]);
    fireEvent.click(tileOf("pc-1"));
    fireEvent.click(tileOf("pc-2"));
    fireEvent.keyDown(window, { key: " " });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(tileOf("pc-2"));
    fireEvent.keyDown(screen.getByRole("radio", { name: "Grid" }), { key: " " });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(tileOf("pc-1"), { key: " " });
    expect(screen.getByRole("dialog", { name: "pc-1's screen" })).toBeTruthy();
    fireEvent.click(button("Done"));
    fireEvent.click(tileOf("pc-1"));
    fireEvent.click(tileOf("pc-3"));
    fireEvent.keyDown(window, { key: " " });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(liveViews(sock())).toEqual(["pc-1", null]);
    client.stop();
  });

  it("a teacher's view closes when the class ends, and when the PC leaves the list", () => {
    const { client, sock } = startLab("teacher", [device("pc-1"), device("pc-2")], { name: "7A", by: "ann", since: 1 });
    fireEvent.doubleClick(tileOf("pc-1"));
    act(() => sock().receive({ type: "class", class: null }));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => sock().receive({ type: "class", class: { name: "7B", by: "ann", since: 2 } }));
    fireEvent.doubleClick(tileOf("pc-2"));
    act(() => sock().receive({ type: "snapshot", devices: [device("pc-1")] }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(liveViews(sock())).toEqual(["pc-1", null, "pc-2", null]);
    client.stop();
  });

  it("a hidden window sends live_view null and asks for the same PC again when shown", () => {
    const { client, sock } = startLab("admin", [device("pc-1")]);
    fireEvent.doubleClick(tileOf("pc-1"));
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(liveViews(sock())).toEqual(["pc-1", null, "pc-1"]);
    expect(screen.getByRole("dialog")).toBeTruthy();
    client.stop();
  });
});

describe("in the live view", () => {
  it("Previous and Next follow the filtered list; the arrow keys too", () => {
    const pcs = [device("a"), device("b", { presence: "offline" }), device("c"), device("d")];
    const { client, sock } = startLab("admin", pcs);
    fireEvent.click(screen.getByRole("button", { name: /^Online \d+$/ }));
    fireEvent.doubleClick(tileOf("c"));
    expect(button("Previous PC").disabled).toBe(false);
    fireEvent.click(button("Previous PC"));
    expect(screen.getByRole("dialog", { name: "a's screen" })).toBeTruthy();
    expect(button("Previous PC").disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "ArrowRight" });
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "ArrowRight" });
    expect(screen.getByRole("dialog", { name: "d's screen" })).toBeTruthy();
    expect(button("Next PC").disabled).toBe(true);
    expect(liveViews(sock())).toEqual(["c", "a", "c", "d"]);
    client.stop();
  });

  it("waits for a picture, then says why there is none", () => {
    vi.useFakeTimers();
    const { client, sock } = startLab("admin", [device("pc-1"), device("pc-2", { student_app: false })]);
    fireEvent.doubleClick(tileOf("pc-1"));
    expect(screen.getByText("Waiting for the screen…")).toBeTruthy();
    act(() => vi.advanceTimersByTime(PICTURE_WAIT_MS - 1));
    expect(screen.getByText("Waiting for the screen…")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("No picture from this PC yet. If it stays like this, tell your lab admin.")).toBeTruthy();
    fireEvent.click(button("Next PC"));
    expect(screen.getByText("Waiting for the screen…")).toBeTruthy();
    act(() => vi.advanceTimersByTime(PICTURE_WAIT_MS));
    expect(screen.getByText("The student app isn't running, so the screen can't be shown.")).toBeTruthy();
    act(() => sock().receive({ type: "device", device: device("pc-2", { presence: "offline" }) }));
    expect(screen.getByText("This PC went offline.")).toBeTruthy();
    expect(button("Lock").disabled).toBe(true);
    client.stop();
  });

  it("Lock, Unlock, Lower Hand and Message act on this PC alone", async () => {
    const { client, sock } = startLab("admin", [device("pc-1", { hand: { note: null, since: 1 } }), device("pc-2")]);
    fireEvent.doubleClick(tileOf("pc-1"));
    fireEvent.click(button("Lock"));
    expect(sock().lastOfType("command")).toMatchObject({ targets: ["pc-1"], action: { kind: "lock", message: null, blank: false } });
    fireEvent.click(button("Lower Hand"));
    expect(sock().lastOfType("command")).toMatchObject({ targets: ["pc-1"], action: { kind: "lower_hand" } });
    fireEvent.click(button("Message"));
    fireEvent.click(button("Send"));
    expect(screen.getByText("Write a message first.")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "  Eyes here.  " } });
    fireEvent.click(button("Send"));
    expect(sock().lastOfType("command")).toMatchObject({ targets: ["pc-1"], action: { kind: "message", text: "Eyes here." } });
    act(() => sock().receive({ type: "device", device: device("pc-1", { locked: true }) }));
    fireEvent.click(button("Unlock"));
    expect(sock().lastOfType("command")).toMatchObject({ targets: ["pc-1"], action: { kind: "unlock" } });
    client.stop();
  });
});

describe("Take Control", () => {
  it("without can_control the button is disabled and says why; another controller is named", () => {
    const { client, sock } = startLab("admin", [device("pc-1")]);
    fireEvent.doubleClick(tileOf("pc-1"));
    expect(button("Take Control").disabled).toBe(true);
    expect(screen.getByLabelText("Take Control works on Windows PCs.")).toBeTruthy();
    act(() => sock().receive({ type: "device", device: device("pc-1", { can_control: true, controlled_by: "bo" }) }));
    expect(button("bo has control").disabled).toBe(true);
    expect(screen.getByLabelText("bo has control")).toBeTruthy();
    act(() => sock().receive({ type: "device", device: device("pc-1", { can_control: true }) }));
    expect(button("Take Control").disabled).toBe(false);
    client.stop();
  });

  it("a refusal shows the translated reason and never captures keys", async () => {
    setLanguage("km");
    const { client, sock } = startLab("admin", [device("pc-1", { can_control: true })]);
    fireEvent.doubleClick(tileOf("pc-1"));
    fireEvent.click(button("បញ្ជាពីចម្ងាយ"));
    await answer(sock(), "control", false, "Show this PC full screen first.");
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("បញ្ជាពីចម្ងាយមិនបាន");
    expect(alert.textContent).toContain("បង្ហាញកុំព្យូទ័រនេះពេញអេក្រង់ជាមុនសិន។");
    // controlled_by naming this account is not enough without a successful request
    act(() => sock().receive({ type: "device", device: device("pc-1", { can_control: true, controlled_by: "ann" }) }));
    expect(screen.getByText("ផ្ទាល់")).toBeTruthy();
    fireEvent.keyDown(window, { key: "a", code: "KeyA" });
    expect(inputs(sock())).toEqual([]);
    client.stop();
  });

  it("in control every key goes to the PC first, even one the desktop guards prevented", async () => {
    // Registered first, as the desktop guards are, so it runs before the view's listener.
    const guard = (e: KeyboardEvent) => {
      if (e.key === "F5") e.preventDefault();
    };
    window.addEventListener("keydown", guard, true);
    const { client, sock } = startLab("admin", [device("pc-1", { can_control: true }), device("pc-2")]);
    fireEvent.doubleClick(tileOf("pc-1"));
    await takeControl(sock());
    expect(screen.getByText("You have control: your mouse and keys go to this PC. The student sees “Teacher has control”.")).toBeTruthy();
    expect(button("Previous PC").disabled).toBe(true);
    expect(button("Next PC").disabled).toBe(true);

    const keys: Array<[string, string, Record<string, unknown>, unknown[] | null]> = [
      ["a letter", "KeyA", { key: "a" }, [{ kind: "key", code: "KeyA", down: true }]],
      ["a key the guards prevented", "F5", { key: "F5" }, [{ kind: "key", code: "F5", down: true }]],
      ["Escape", "Escape", { key: "Escape" }, [{ kind: "key", code: "Escape", down: true }]],
      ["Ctrl+F", "KeyF", { key: "f", ctrlKey: true }, [{ kind: "key", code: "KeyF", down: true }]],
      ["Ctrl+B", "KeyB", { key: "b", ctrlKey: true }, [{ kind: "key", code: "KeyB", down: true }]],
      ["a media key", "MediaPlayPause", { key: "MediaPlayPause" }, null],
    ];
    // Nothing of the page sees a key while in control.
    let reachedPage = 0;
    const onPage = () => {
      reachedPage += 1;
    };
    document.addEventListener("keydown", onPage, true);
    for (const [what, code, extra, want] of keys) {
      const before = inputs(sock()).length;
      const event = new KeyboardEvent("keydown", { code, bubbles: true, cancelable: true, ...extra });
      act(() => {
        document.body.dispatchEvent(event);
      });
      expect(event.defaultPrevented, what).toBe(true);
      const sent = inputs(sock()).slice(before);
      expect(sent, what).toEqual(want ? [want] : []);
    }
    document.removeEventListener("keydown", onPage, true);
    expect(reachedPage).toBe(0);
    // Escape did not close the view, Ctrl+B did not fold the sidebar.
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(localStorage.getItem("kiv-sidebar-collapsed")).toBeNull();
    expect(document.activeElement?.getAttribute("placeholder")).not.toBe("Search PCs or students");
    act(() => {
      document.body.dispatchEvent(new KeyboardEvent("keyup", { code: "KeyA", key: "a", bubbles: true, cancelable: true }));
    });
    expect(inputs(sock()).at(-1)).toEqual([{ kind: "key", code: "KeyA", down: false }]);

    // Leaving the window lets go of what is held: F5, Escape, F and B are still down.
    act(() => {
      window.dispatchEvent(new Event("blur"));
    });
    expect(inputs(sock()).at(-1)).toEqual([
      { kind: "key", code: "F5", down: false },
      { kind: "key", code: "Escape", down: false },
      { kind: "key", code: "KeyF", down: false },
      { kind: "key", code: "KeyB", down: false },
    ]);
    window.removeEventListener("keydown", guard, true);
    client.stop();
  });

  it("on an Apple keyboard Cmd+C is sent as ControlLeft and KeyC", async () => {
    const platform = Object.getOwnPropertyDescriptor(Navigator.prototype, "platform");
    Object.defineProperty(navigator, "platform", { value: "MacIntel", configurable: true });
    try {
      const { client, sock } = startLab("admin", [device("pc-1", { can_control: true })]);
      fireEvent.doubleClick(tileOf("pc-1"));
      await takeControl(sock());
      const before = inputs(sock()).length;
      for (const [type, code, key] of [["keydown", "MetaLeft", "Meta"], ["keydown", "KeyC", "c"], ["keyup", "KeyC", "c"], ["keyup", "MetaLeft", "Meta"]]) {
        act(() => {
          document.body.dispatchEvent(new KeyboardEvent(type, { code, key, metaKey: true, bubbles: true, cancelable: true }));
        });
      }
      expect(inputs(sock()).slice(before).flat()).toEqual([
        { kind: "key", code: "ControlLeft", down: true },
        { kind: "key", code: "KeyC", down: true },
        { kind: "key", code: "KeyC", down: false },
        { kind: "key", code: "ControlLeft", down: false },
      ]);
      client.stop();
    } finally {
      delete (navigator as unknown as Record<string, unknown>).platform;
      if (platform) Object.defineProperty(Navigator.prototype, "platform", platform);
    }
  });

  it("Stop Control gives control back and lets go of held keys; going offline leaves control", async () => {
    const { client, sock } = startLab("admin", [device("pc-1", { can_control: true })]);
    fireEvent.doubleClick(tileOf("pc-1"));
    await takeControl(sock());
    act(() => {
      document.body.dispatchEvent(new KeyboardEvent("keydown", { code: "ShiftLeft", key: "Shift", bubbles: true, cancelable: true }));
    });
    fireEvent.click(button("Stop Control"));
    expect(sock().lastOfType("control")).toMatchObject({ device: null });
    expect(inputs(sock()).at(-1)).toEqual([{ kind: "key", code: "ShiftLeft", down: false }]);
    expect(screen.getByText("Live")).toBeTruthy();
    const sentBefore = inputs(sock()).length;
    fireEvent.keyDown(window, { key: "a", code: "KeyA" });
    expect(inputs(sock())).toHaveLength(sentBefore);

    await answer(sock(), "control");
    await takeControl(sock());
    act(() => sock().receive({ type: "device", device: device("pc-1", { can_control: true, presence: "offline", controlled_by: null }) }));
    expect(screen.getByText("This PC went offline.")).toBeTruthy();
    expect(screen.getByText("Live")).toBeTruthy();
    // Back online and still named as controller: wanted ended with the drop.
    act(() => sock().receive({ type: "device", device: device("pc-1", { can_control: true, controlled_by: "ann" }) }));
    expect(screen.getByText("Live")).toBeTruthy();
    client.stop();
  });

  it("another controller ends wanting control; a new PC starts without it", async () => {
    const { client, sock } = startLab("admin", [device("pc-1", { can_control: true }), device("pc-2", { can_control: true })]);
    fireEvent.doubleClick(tileOf("pc-1"));
    await takeControl(sock());
    act(() => sock().receive({ type: "device", device: device("pc-1", { can_control: true, controlled_by: "bo" }) }));
    expect(button("bo has control").disabled).toBe(true);
    act(() => sock().receive({ type: "device", device: device("pc-1", { can_control: true, controlled_by: "ann" }) }));
    expect(screen.getByText("Live")).toBeTruthy();
    act(() => sock().receive({ type: "device", device: device("pc-1", { can_control: true }) }));
    await takeControl(sock());
    fireEvent.click(button("Stop Control"));
    fireEvent.click(button("Next PC"));
    act(() => sock().receive({ type: "device", device: device("pc-2", { can_control: true, controlled_by: "ann" }) }));
    expect(screen.getByRole("dialog", { name: "pc-2's screen" })).toBeTruthy();
    expect(screen.getByText("Live")).toBeTruthy();
    client.stop();
  });

  it("a press while the next frame loads reaches the PC at the point of the last loaded picture", async () => {
    const { client, sock } = startLab("admin", [device("pc-1", { can_control: true })]);
    act(() => client.pictures.put({ deviceId: "pc-1", takenAt: 1, width: 160, height: 100, mime: "image/png", image: new Uint8Array([1]) }));
    fireEvent.doubleClick(tileOf("pc-1"));
    await takeControl(sock());
    const img = document.querySelector("img.live-img") as HTMLImageElement;
    // A 400 × 400 box: the 160 × 100 picture is drawn 400 × 250 with 75 px above and below.
    img.getBoundingClientRect = () => ({ left: 0, top: 0, width: 400, height: 400, right: 400, bottom: 400, x: 0, y: 0, toJSON() {} });
    let natural = { width: 0, height: 0 };
    Object.defineProperty(img, "naturalWidth", { get: () => natural.width, configurable: true });
    Object.defineProperty(img, "naturalHeight", { get: () => natural.height, configurable: true });
    const click = (x: number, y: number) => {
      fireEvent.pointerDown(img, { button: 0, buttons: 1, clientX: x, clientY: y, pointerId: 1 });
      fireEvent.pointerUp(img, { button: 0, buttons: 0, clientX: x, clientY: y, pointerId: 1 });
    };

    // No picture has loaded yet: nothing to map onto, so the press is dropped.
    const before = inputs(sock()).length;
    click(100, 100);
    const presses = (inputs(sock()).slice(before).flat() as Array<{ kind: string; down?: boolean }>).filter((e) => e.kind === "button" && e.down);
    expect(presses).toEqual([]);

    natural = { width: 160, height: 100 };
    fireEvent.load(img);
    // The next frame is loading: the element reports 0 × 0 for now.
    natural = { width: 0, height: 0 };
    const from = inputs(sock()).length;
    click(100, 200);
    expect(inputs(sock()).slice(from)).toEqual([
      [{ kind: "move", x: 2500, y: 5000 }, { kind: "button", button: "left", down: true }],
      [{ kind: "move", x: 2500, y: 5000 }, { kind: "button", button: "left", down: false }],
    ]);
    client.stop();
  });
});
