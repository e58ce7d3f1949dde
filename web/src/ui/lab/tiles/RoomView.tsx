import { useState } from "react";
import type { DeviceView, Room, Seat } from "../../../client/protocol";
import type { Dictionary } from "../../../i18n/dictionary";
import { useClient } from "../../hooks";
import { useNotify } from "../../notifications";
import { Tile, type TileProps } from "./Tile";
import { pcName } from "../labModel";
import { placeInOrder, roomLayout, seatKey, stepped, ROOM_LIMIT } from "./roomModel";
import "../../../styles/admin.css";

type TileBase = Omit<TileProps, "device" | "dimmed" | "running" | "problem">;

interface Props {
  d: Dictionary;
  room: Room;
  devices: DeviceView[];
  matches: (d: DeviceView) => boolean;
  tile: (device: DeviceView, dimmed: boolean) => React.ReactNode;
  onSelectRow: (ids: string[]) => void;
  onShowGrid: () => void;
  isAdmin: boolean;
  arranging: boolean;
  onArrange: (on: boolean) => void;
}

export type { TileBase };
export { Tile };

const DRAG_TYPE = "text/plain";
const errorText = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

function DeskStepper({ d, label, value, onChange }: { d: Dictionary; label: string; value: number; onChange: (v: number) => void }) {
  const go = (delta: number) => {
    const next = stepped(value, delta);
    if (next !== null) onChange(next);
  };
  return (
    <div className="stepper" role="group" aria-label={label}>
      <span>{label}</span>
      <button type="button" className="icon-button" aria-label={d.room.fewer(label)} disabled={value <= 1} onClick={() => go(-1)}>−</button>
      <output className="stepper-value" aria-live="polite">{value}</output>
      <button type="button" className="icon-button" aria-label={d.room.more(label)} disabled={value >= ROOM_LIMIT} onClick={() => go(1)}>+</button>
    </div>
  );
}

export function RoomView({ d, room, devices, matches, tile, onSelectRow, onShowGrid, isAdmin, arranging, onArrange }: Props) {
  const client = useClient();
  const notify = useNotify();
  const [picked, setPicked] = useState<string | null>(null);
  const [placing, setPlacing] = useState(false);
  const [dropOver, setDropOver] = useState<string | null>(null);
  const { seats, placed, unplaced } = roomLayout(room, devices);
  const known = new Set(devices.map((x) => x.id));
  const rows = Array.from({ length: room.rows }, (_, r) => r);
  const cols = Array.from({ length: room.cols }, (_, c) => c);
  const pickedDevice = picked ? devices.find((x) => x.id === picked) ?? null : null;
  const dimmed = (x: DeviceView) => !arranging && !matches(x);

  const failed = (failure: unknown) => notify({ tone: "danger", title: d.room.saveFailed, description: errorText(failure) });

  // The plan changes only when the hub's room event comes back.
  const put = (id: string, seat: Seat | null) => {
    setPicked(null);
    client.setSeat(id, seat).catch(failed);
  };

  const resize = (nextRows: number, nextCols: number) => {
    client.setRoom(nextRows, nextCols).catch(failed);
  };

  const fill = async () => {
    setPlacing(true);
    try {
      const outcome = await placeInOrder(room, unplaced, placed.size, {
        setRoom: (r, c) => client.setRoom(r, c),
        setSeat: (id, seat) => client.setSeat(id, seat),
      });
      if (outcome.kind === "noRoom") notify({ tone: "warning", title: d.room.noRoom(outcome.unplaced) });
      else if (outcome.kind === "failed") failed(new Error(outcome.error));
      else notify({ tone: "success", title: d.room.placed(outcome.count) });
    } finally {
      setPlacing(false);
    }
  };

  const dropTarget = (key: string, onId: (id: string) => void) => ({
    onDragOver: (e: React.DragEvent) => {
      if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      if (dropOver !== key) setDropOver(key);
    },
    onDragLeave: () => setDropOver((k) => (k === key ? null : k)),
    onDrop: (e: React.DragEvent) => {
      e.preventDefault();
      setDropOver(null);
      // Only a PC of this lab: a file, a link or another page's text changes nothing.
      const id = e.dataTransfer.getData(DRAG_TYPE).trim();
      if (known.has(id)) onId(id);
    },
  });

  const dragSource = (id: string) => ({
    draggable: true,
    onDragStart: (e: React.DragEvent) => {
      e.dataTransfer.setData(DRAG_TYPE, id);
      e.dataTransfer.effectAllowed = "move";
    },
  });

  const togglePick = (id: string) => setPicked((p) => (p === id ? null : id));

  const plan = (
    <div className="room-plan" style={{ gridTemplateColumns: `max-content repeat(${room.cols}, minmax(8.5rem, 13rem))` }}>
      <div className="room-front" style={{ gridColumn: `2 / span ${room.cols}` }}>{d.room.front}</div>
      {rows.map((r) => {
        const inRow = cols.map((c) => seats.get(seatKey(r, c))).filter((x): x is DeviceView => !!x);
        return [
          <button
            key={`row-${r}`}
            type="button"
            className="row-button"
            aria-label={d.room.selectRow(r + 1)}
            disabled={inRow.length === 0 || arranging}
            onClick={() => onSelectRow(inRow.map((x) => x.id))}
          >
            {d.room.row(r + 1)}
          </button>,
          ...cols.map((c) => {
            const key = seatKey(r, c);
            const device = seats.get(key);
            const seat = { row: r, col: c };
            if (!arranging) {
              return device ? (
                <div key={key} className="desk">{tile(device, dimmed(device))}</div>
              ) : (
                <div key={key} className="desk empty" role="img" aria-label={d.room.emptyDesk(r + 1, c + 1)} />
              );
            }
            const drop = dropTarget(key, (id) => put(id, seat));
            const over = dropOver === key ? " drop-over" : "";
            if (device) {
              const name = device.user || pcName(device);
              return (
                <div key={key} className={`desk arranging${over}`} {...drop}>
                  <div inert>{tile(device, false)}</div>
                  <button
                    type="button"
                    className={`desk-cover${picked === device.id ? " picked" : ""}`}
                    aria-label={d.room.move(name)}
                    aria-pressed={picked === device.id}
                    {...dragSource(device.id)}
                    onClick={() => togglePick(device.id)}
                  />
                </div>
              );
            }
            // The desk keeps its own name while "Put here" shows, so a screen
            // reader tells the desks apart.
            return (
              <div key={key} className={`desk-cell${over}`} {...drop}>
                <button
                  type="button"
                  className={`desk empty arranging${picked ? " ready" : ""}`}
                  aria-label={d.room.emptyDesk(r + 1, c + 1)}
                  title={d.room.emptyDesk(r + 1, c + 1)}
                  disabled={!picked}
                  onClick={() => picked && put(picked, seat)}
                >
                  {picked ? d.room.placeHere : null}
                </button>
              </div>
            );
          }),
        ];
      })}
    </div>
  );

  if (arranging) {
    const drop = dropTarget("off", (id) => put(id, null));
    return (
      <div className="room arranging">
        <div className="arrange-bar">
          <DeskStepper d={d} label={d.room.rows} value={room.rows} onChange={(v) => resize(v, room.cols)} />
          <DeskStepper d={d} label={d.room.cols} value={room.cols} onChange={(v) => resize(room.rows, v)} />
          <span className="spacer" />
          {unplaced.length > 0 ? (
            <button type="button" disabled={placing} onClick={() => void fill()}>{d.room.fillInOrder}</button>
          ) : null}
          <button
            type="button"
            className="primary"
            onClick={() => {
              setPicked(null);
              onArrange(false);
            }}
          >
            {d.common.done}
          </button>
        </div>
        <div
          className={`drop-area${dropOver === "off" ? " drop-over" : ""}`}
          role="region"
          aria-label={d.room.unplaced(unplaced.length)}
          {...drop}
        >
          <p>
            <strong>{d.room.unplaced(unplaced.length)}</strong>
            {" · "}
            <span>{pickedDevice ? d.room.picked(pcName(pickedDevice)) : d.room.hint}</span>
          </p>
          <div className="pc-chips">
            {unplaced.map((x) => (
              <button
                key={x.id}
                type="button"
                className={`pc-chip${picked === x.id ? " picked" : ""}`}
                aria-pressed={picked === x.id}
                {...dragSource(x.id)}
                onClick={() => togglePick(x.id)}
              >
                <span className={`dot ${x.presence === "online" ? (x.locked ? "locked" : "online") : x.presence}`} aria-hidden="true" />
                <span className="pc-chip-name">{pcName(x)}</span>
                {x.user ? <span className="pc-chip-user">{x.user}</span> : null}
              </button>
            ))}
          </div>
        </div>
        {plan}
      </div>
    );
  }

  return (
    <div className="room">
      {placed.size === 0 ? (
        <div className="empty-state room-start">
          <span className="room-icon" aria-hidden="true">▦</span>
          {isAdmin ? (
            <>
              <h2>{d.room.emptyTitle}</h2>
              <p>{d.room.emptyBody}</p>
              <div className="room-start-buttons">
                <button type="button" className="primary" disabled={placing} onClick={() => void fill()}>{d.room.fillInOrder}</button>
                <button type="button" onClick={() => onArrange(true)}>{d.room.byHand}</button>
              </div>
              <p className="small">{d.room.fillHint}</p>
            </>
          ) : (
            <>
              <h2>{d.room.notArranged}</h2>
              <p>{d.room.notArrangedBody}</p>
              <button type="button" onClick={onShowGrid}>{d.room.showGrid}</button>
            </>
          )}
        </div>
      ) : (
        plan
      )}
      {unplaced.length > 0 ? (
        <section className="unplaced">
          <h3>{d.room.unplaced(unplaced.length)}</h3>
          <div className="tile-grid" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(196px, 1fr))" }}>
            {unplaced.map((x) => <div key={x.id}>{tile(x, dimmed(x))}</div>)}
          </div>
        </section>
      ) : null}
    </div>
  );
}
