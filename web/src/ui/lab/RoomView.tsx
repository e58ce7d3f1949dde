import type { DeviceView, Room } from "../../client/protocol";
import type { Dictionary } from "../../i18n/dictionary";
import { Tile, type TileProps } from "./Tile";

type TileBase = Omit<TileProps, "device" | "selected" | "dimmed" | "running" | "problem">;

interface Props {
  d: Dictionary;
  room: Room;
  devices: DeviceView[];
  matches: (d: DeviceView) => boolean;
  tile: (device: DeviceView, dimmed: boolean) => React.ReactNode;
  onSelectRow: (ids: string[]) => void;
  onShowGrid: () => void;
  // Admins get the arranging offers here once arranging exists; until then only the list below.
  isAdmin: boolean;
}

export type { TileBase };
export { Tile };

export function RoomView({ d, room, devices, matches, tile, onSelectRow, onShowGrid, isAdmin }: Props) {
  const byId = new Map(devices.map((x) => [x.id, x]));
  // The first placement of a seat wins; a PC is placed once.
  const seats = new Map<string, DeviceView>();
  const placed = new Set<string>();
  for (const p of room.seats) {
    const device = byId.get(p.device_id);
    const key = `${p.seat.row}:${p.seat.col}`;
    if (!device || placed.has(device.id) || seats.has(key)) continue;
    if (p.seat.row >= room.rows || p.seat.col >= room.cols) continue;
    seats.set(key, device);
    placed.add(device.id);
  }
  const unplaced = devices.filter((x) => !placed.has(x.id));
  const rows = Array.from({ length: room.rows }, (_, r) => r);
  const cols = Array.from({ length: room.cols }, (_, c) => c);

  return (
    <div className="room">
      {placed.size === 0 ? (
        isAdmin ? null : <div className="empty-state">
          <h2>{d.room.notArranged}</h2>
          <p>{d.room.notArrangedBody}</p>
          <button type="button" onClick={onShowGrid}>{d.room.showGrid}</button>
        </div>
      ) : (
        <div className="room-plan" style={{ gridTemplateColumns: `max-content repeat(${room.cols}, minmax(8.5rem, 13rem))` }}>
          <div className="room-front" style={{ gridColumn: `2 / span ${room.cols}` }}>{d.room.front}</div>
          {rows.map((r) => {
            const inRow = cols.map((c) => seats.get(`${r}:${c}`)).filter((x): x is DeviceView => !!x);
            return [
              <button
                key={`row-${r}`}
                type="button"
                className="row-button"
                aria-label={d.room.selectRow(r + 1)}
                disabled={inRow.length === 0}
                onClick={() => onSelectRow(inRow.map((x) => x.id))}
              >
                {d.room.row(r + 1)}
              </button>,
              ...cols.map((c) => {
                const device = seats.get(`${r}:${c}`);
                return device ? (
                  <div key={`${r}:${c}`} className="desk">{tile(device, !matches(device))}</div>
                ) : (
                  <div key={`${r}:${c}`} className="desk empty" role="img" aria-label={d.room.emptyDesk(r + 1, c + 1)} />
                );
              }),
            ];
          })}
        </div>
      )}
      {unplaced.length > 0 ? (
        <section className="unplaced">
          <h3>{d.room.unplaced(unplaced.length)}</h3>
          <div className="tile-grid" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(196px, 1fr))" }}>
            {unplaced.map((x) => <div key={x.id}>{tile(x, !matches(x))}</div>)}
          </div>
        </section>
      ) : null}
    </div>
  );
}
