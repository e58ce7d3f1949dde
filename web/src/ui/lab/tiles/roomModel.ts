// The room plan's layout and the arranging steps that need no screen.
import type { DeviceView, Room, Seat } from "../../../client/protocol";

export const ROOM_LIMIT = 12;

export interface RoomLayout {
  // "row:col" to the PC drawn there.
  seats: Map<string, DeviceView>;
  placed: Set<string>;
  // PCs without a drawn desk, in device order.
  unplaced: DeviceView[];
}

export const seatKey = (row: number, col: number) => `${row}:${col}`;

// The first placement of a seat wins and a PC sits once; a placement outside
// the room or of an unknown PC is not drawn, so that PC shows as unplaced.
export function roomLayout(room: Room, devices: DeviceView[]): RoomLayout {
  const byId = new Map(devices.map((x) => [x.id, x]));
  const seats = new Map<string, DeviceView>();
  const placed = new Set<string>();
  for (const p of room.seats) {
    const device = byId.get(p.device_id);
    const key = seatKey(p.seat.row, p.seat.col);
    if (!device || placed.has(device.id) || seats.has(key)) continue;
    if (p.seat.row < 0 || p.seat.col < 0 || p.seat.row >= room.rows || p.seat.col >= room.cols) continue;
    seats.set(key, device);
    placed.add(device.id);
  }
  return { seats, placed, unplaced: devices.filter((x) => !placed.has(x.id)) };
}

export interface RoomOps {
  setRoom: (rows: number, cols: number) => Promise<void>;
  setSeat: (deviceId: string, seat: Seat | null) => Promise<void>;
}

export type PlaceOutcome =
  | { kind: "noRoom"; unplaced: number }
  | { kind: "placed"; count: number }
  | { kind: "failed"; error: string; placed: number };

// Puts every PC without a desk on the free desks, by name, from the front
// left along each row; adds rows first when needed (up to the limit). One
// request at a time, each awaited; the first failure stops the run.
export async function placeInOrder(room: Room, unplaced: DeviceView[], placedCount: number, ops: RoomOps): Promise<PlaceOutcome> {
  const total = placedCount + unplaced.length;
  const rows = Math.max(room.rows, Math.min(ROOM_LIMIT, Math.ceil(total / room.cols)));
  if (rows * room.cols < total) return { kind: "noRoom", unplaced: unplaced.length };
  // Free desks come from the room as it was before this run.
  const taken = new Set(room.seats.map((p) => seatKey(p.seat.row, p.seat.col)));
  const free: Seat[] = [];
  for (let row = 0; row < rows; row++) {
    for (let col = 0; col < room.cols; col++) if (!taken.has(seatKey(row, col))) free.push({ row, col });
  }
  let placed = 0;
  try {
    if (rows !== room.rows) await ops.setRoom(rows, room.cols);
    for (let i = 0; i < unplaced.length && i < free.length; i++) {
      await ops.setSeat(unplaced[i].id, free[i]);
      placed += 1;
    }
  } catch (failure) {
    return { kind: "failed", error: failure instanceof Error ? failure.message : String(failure), placed };
  }
  return { kind: "placed", count: placed };
}

// A stepper's next value, or null when the press is out of bounds.
export function stepped(value: number, delta: number): number | null {
  const next = value + delta;
  return next < 1 || next > ROOM_LIMIT ? null : next;
}
