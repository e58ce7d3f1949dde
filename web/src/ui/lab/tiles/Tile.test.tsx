import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import type { DeviceView } from "../../../client/protocol";
import { device } from "../../../testing/fakes";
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
