import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import type { DeviceView } from "../../../client/protocol";
import { device, FakeIntersectionObserver } from "../../../testing/fakes";
import { installLabFakes, startLab, tileOf } from "../../../testing/labHarness";
import * as labModel from "../labModel";

// Every drawing of a tile computes its accessible label once; counting the
// calls per PC counts the tiles drawn.
vi.mock("../labModel", async (actual) => {
  const real = await actual<typeof import("../labModel")>();
  return { ...real, accessibleLabel: vi.fn(real.accessibleLabel) };
});
const label = vi.mocked(labModel.accessibleLabel);
const drawn = () => label.mock.calls.map(([, d]) => d.id);

beforeEach(() => installLabFakes());
afterEach(() => vi.unstubAllGlobals());

const pcs = ["a", "b", "c", "d"].map((id) => device(id, { hostname: `PC ${id}` }));

describe("a PC's report", () => {
  // [what changed, tiles drawn again]
  const cases: Array<[string, Partial<DeviceView>, string[]]> = [
    ["its user", { user: "sok" }, ["b"]],
    ["its lock", { locked: true }, ["b"]],
    ["only its load and last contact", { cpu_percent: 90, last_seen: 123 }, []],
  ];
  it.each(cases)("%s: draws %j and no other tile", (_what, extra, again) => {
    const { sock } = startLab({ devices: pcs, klass: null });
    label.mockClear();
    act(() => sock.receive({ type: "device", device: device("b", { hostname: "PC b", ...extra }) }));
    expect([...new Set(drawn())]).toEqual(again);
    if (extra.user) expect(tileOf("b").getAttribute("aria-label")).toContain("sok");
  });

  it("a new PC draws its own tile only", () => {
    const { sock } = startLab({ devices: pcs, klass: null });
    label.mockClear();
    act(() => sock.receive({ type: "device", device: device("e", { hostname: "PC e" }) }));
    expect([...new Set(drawn())]).toEqual(["e"]);
    expect(tileOf("e")).toBeTruthy();
  });
});

describe("the selection and the live view", () => {
  // [what the teacher does, with b selected first, tiles drawn again]
  const cases: Array<[string, () => void, string[]]> = [
    ["a click on a selected tile", () => fireEvent.click(tileOf("b")), ["b"]],
    ["a click on another tile", () => fireEvent.click(tileOf("c")), ["c"]],
    ["Ctrl+A", () => fireEvent.keyDown(window, { key: "a", ctrlKey: true }), ["a", "c", "d"]],
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" }), ["b"]],
    ["the View button", () => fireEvent.click(within(tileOf("d")).getByRole("button", { name: "View" })), []],
  ];
  it.each(cases)("%s draws only the tiles whose selected flag it changes", (_what, act_, again) => {
    startLab({ devices: pcs, klass: null });
    fireEvent.click(tileOf("b"));
    label.mockClear();
    act(act_);
    expect([...new Set(drawn())].sort()).toEqual(again);
    const pressed = ["a", "b", "c", "d"].filter((id) => tileOf(id).getAttribute("aria-pressed") === "true");
    const checks = ["a", "b", "c", "d"].filter((id) => tileOf(id).querySelector(".badge.check"));
    expect(checks).toEqual(pressed);
  });
});

describe("a tile outside the watched band", () => {
  it("keeps its name, state and place but draws no picture, and only the tiles crossing the edge draw again", () => {
    const { sock } = startLab({ devices: pcs, klass: null });
    const full = Object.fromEntries(["a", "b", "c", "d"].map((id) => [id, tileOf(id).getAttribute("aria-label")]));
    const observer = FakeIntersectionObserver.instances[0];
    label.mockClear();
    act(() => observer.show((el) => ["a", "b"].includes((el as HTMLElement).dataset.device!)));
    expect([...new Set(drawn())].sort()).toEqual(["c", "d"]);
    for (const id of ["c", "d"]) {
      expect(tileOf(id).querySelector(".tile-picture")!.childElementCount).toBe(0);
      expect(tileOf(id).querySelector(".tile-title")!.textContent).toBe(`PC ${id}`);
    }
    expect(tileOf("a").querySelector(".thumb")).toBeTruthy();
    // Selected out of the band: the state is said, the check mark waits for the picture area.
    fireEvent.keyDown(window, { key: "a", ctrlKey: true });
    expect(tileOf("d").getAttribute("aria-pressed")).toBe("true");
    expect(tileOf("d").classList.contains("selected")).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    for (const id of ["a", "b", "c", "d"]) expect(tileOf(id).getAttribute("aria-label")).toBe(full[id]);
    // A report of a PC out of the band still changes what its tile says.
    act(() => sock.receive({ type: "device", device: device("d", { hostname: "PC d", user: "sok" }) }));
    expect(tileOf("d").getAttribute("aria-label")).toContain("sok");
    label.mockClear();
    act(() => observer.show((el) => (el as HTMLElement).dataset.device !== "a"));
    expect([...new Set(drawn())].sort()).toEqual(["a", "c", "d"]);
    expect(tileOf("a").querySelector(".tile-picture")!.childElementCount).toBe(0);
    expect(tileOf("d").querySelector(".thumb")).toBeTruthy();
  });
});

describe("a selection change while tiles are outside the band", () => {
  const ids = ["a", "b", "c", "d"];
  const pressed = () => ids.filter((id) => tileOf(id).getAttribute("aria-pressed") === "true");
  const classed = () => ids.filter((id) => tileOf(id).classList.contains("selected"));
  const checked = () => ids.filter((id) => tileOf(id).querySelector(".badge.check"));
  // [what the teacher does, with b selected first and c, d outside the band, tiles drawn again, selected after]
  const cases: Array<[string, () => void, string[], string[]]> = [
    ["Ctrl+A", () => fireEvent.keyDown(window, { key: "a", ctrlKey: true }), ["a"], ["a", "b", "c", "d"]],
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" }), ["b"], []],
    ["Enter on a tile outside", () => fireEvent.keyDown(tileOf("d"), { key: "Enter" }), [], ["b", "d"]],
  ];
  it.each(cases)("%s draws only the tiles in the band; the others say their state, and draw it back in the band", (_what, act_, again, after) => {
    startLab({ devices: pcs, klass: null });
    fireEvent.click(tileOf("b"));
    const observer = FakeIntersectionObserver.instances[0];
    act(() => observer.show((el) => ["a", "b"].includes((el as HTMLElement).dataset.device!)));
    label.mockClear();
    act(act_);
    expect([...new Set(drawn())].sort()).toEqual(again);
    expect(pressed()).toEqual(after);
    expect(classed()).toEqual(after);
    expect(checked()).toEqual(after.filter((id) => ["a", "b"].includes(id)));
    expect(screen.getByText(new RegExp(after.length > 0 ? `· ${after.length} selected$` : "PCs online$"))).toBeTruthy();

    label.mockClear();
    act(() => observer.show(() => true));
    expect([...new Set(drawn())].sort()).toEqual(["c", "d"]);
    expect(pressed()).toEqual(after);
    expect(classed()).toEqual(after);
    expect(checked()).toEqual(after);
  });

  it("keeps a dimmed tile's class as drawn in the band", () => {
    localStorage.setItem("kiv-view", "room");
    const { sock } = startLab({ devices: pcs.slice(0, 3), klass: null });
    act(() => sock.receive({ type: "room", room: { rows: 1, cols: 3, seats: ["a", "b", "c"].map((id, col) => ({ device_id: id, seat: { row: 0, col } })) } }));
    fireEvent.change(screen.getByLabelText("Search PCs or students"), { target: { value: "PC a" } });
    const observer = FakeIntersectionObserver.instances[0];
    act(() => observer.show((el) => (el as HTMLElement).dataset.device !== "c"));
    label.mockClear();
    fireEvent.click(screen.getByRole("button", { name: "Select row 1" }));
    expect([...new Set(drawn())].sort()).toEqual(["a", "b"]);
    // b is drawn in the band, c only told: both selected and dimmed, alike.
    expect(tileOf("b").className).toBe("tile selected dimmed");
    expect(tileOf("c").className).toBe(tileOf("b").className);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(tileOf("c").className).toBe("tile dimmed");
    expect(tileOf("c").getAttribute("aria-pressed")).toBe("false");
  });
});
