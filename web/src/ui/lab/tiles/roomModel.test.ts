import { describe, expect, it } from "vitest";
import { en } from "../../../i18n/en";
import { placeInOrder, roomLayout, stepped, type RoomOps } from "./roomModel";
import type { Room, Seat } from "../../../client/protocol";
import { device } from "../../../testing/fakes";

describe("placeInOrder", () => {
  const pcs = (n: number) =>
    Array.from({ length: n }, (_, i) => device(`id-${String(n - i).padStart(2, "0")}`, { hostname: `PC ${i + 1}` }));

  function recorder(failAt = -1) {
    const calls: string[] = [];
    const ops: RoomOps = {
      setRoom: async (rows, cols) => {
        calls.push(`room ${rows}x${cols}`);
      },
      setSeat: async (id, seat: Seat | null) => {
        if (calls.length === failAt) throw new Error("Could not save the room.");
        calls.push(`${id}@${seat ? `${seat.row},${seat.col}` : "off"}`);
      },
    };
    return { calls, ops };
  }

  it("30 PCs in 4 rows of 6: five rows first, then one seat each in order from the front left", async () => {
    const devices = pcs(30);
    const room: Room = { rows: 4, cols: 6, seats: [] };
    const { calls, ops } = recorder();
    const out = await placeInOrder(room, roomLayout(room, devices).unplaced, 0, ops);
    expect(out).toEqual({ kind: "placed", count: 30 });
    expect(calls).toHaveLength(31);
    expect(calls[0]).toBe("room 5x6");
    expect(calls.slice(1, 3)).toEqual(["id-30@0,0", "id-29@0,1"]);
    expect(calls[30]).toBe("id-01@4,5");
    expect(en.room.placed(30)).toBe("30 PCs placed. Drag any that sit elsewhere.");
  });

  it("80 PCs at 6 a row need 14 rows: nothing is sent", async () => {
    const devices = pcs(80);
    const room: Room = { rows: 4, cols: 6, seats: [] };
    const { calls, ops } = recorder();
    expect(await placeInOrder(room, devices, 0, ops)).toEqual({ kind: "noRoom", unplaced: 80 });
    expect(calls).toEqual([]);
    expect(en.room.noRoom(80)).toBe("Too few desks for 80 PCs. Add desks per row first.");
  });

  it("keeps the rows when they suffice and skips desks taken before the run", async () => {
    const devices = pcs(3);
    const room: Room = { rows: 2, cols: 2, seats: [{ device_id: "id-03", seat: { row: 0, col: 1 } }] };
    const layout = roomLayout(room, devices);
    const { calls, ops } = recorder();
    expect(await placeInOrder(room, layout.unplaced, layout.placed.size, ops)).toEqual({ kind: "placed", count: 2 });
    expect(calls).toEqual(["id-02@0,0", "id-01@1,0"]);
  });

  it("stops at the first failure; the PCs placed before it stay", async () => {
    const { calls, ops } = recorder(3);
    const room: Room = { rows: 1, cols: 5, seats: [] };
    expect(await placeInOrder(room, pcs(5), 0, ops)).toEqual({ kind: "failed", error: "Could not save the room.", placed: 3 });
    expect(calls).toHaveLength(3);
  });

  it("draws a seat once and only inside the room; the rest are unplaced", () => {
    const devices = pcs(4);
    const room: Room = {
      rows: 2, cols: 2, seats: [
        { device_id: "id-04", seat: { row: 0, col: 0 } },
        { device_id: "id-03", seat: { row: 0, col: 0 } },
        { device_id: "id-02", seat: { row: 2, col: 0 } },
        { device_id: "gone", seat: { row: 1, col: 1 } },
        { device_id: "id-04", seat: { row: 1, col: 0 } },
      ],
    };
    const layout = roomLayout(room, devices);
    expect([...layout.seats.entries()].map(([k, x]) => `${k}=${x.id}`)).toEqual(["0:0=id-04"]);
    expect(layout.unplaced.map((x) => x.id)).toEqual(["id-03", "id-02", "id-01"]);
  });

  it("steppers stay within 1 to 12", () => {
    expect([stepped(1, -1), stepped(1, 1), stepped(12, 1), stepped(12, -1)]).toEqual([null, 2, null, 11]);
  });
});
