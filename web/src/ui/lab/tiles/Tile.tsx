import { memo, useEffect, useRef } from "react";
import { Popover } from "radix-ui";
import type { DeviceView } from "../../../client/protocol";
import type { Dictionary } from "../../../i18n/dictionary";
import { usePicture, useShownDevice } from "../../hooks";
import {
  accessibleLabel, appKind, busyLabel, detailLine, handBadge, hoverText, notReady, placeIndex,
  problemLabel, problemShown, shownName, TYPING_PLACES, type ProblemMark, type AppKind,
} from "../labModel";
import { AppIcon, KindPicture } from "./pictures";
import { failureText } from "../commandResult";
import { useSelected, type PcSelection } from "../selection";
import { useOutsideBand, type TileBand } from "./useVisibleTiles";
import "../../../styles/tiles.css";

export interface TileProps {
  d: Dictionary;
  device: DeviceView;
  // The lab's selection: the tile follows its own PC's flag.
  selection: PcSelection;
  dimmed: boolean;
  now: number;
  running?: string;
  problem?: ProblemMark;
  onToggle: (id: string) => void;
  onRetry?: (id: string) => void;
  // Opens the PC's live view (double click and the View button; online PCs only).
  onView?: (id: string) => void;
  observe: (id: string, el: Element | null) => void;
  // Where the tile learns that it is outside the watched band and may draw light.
  band?: TileBand;
}

const Why = memo(function Why({ label, text, danger }: { label: string; text: string; danger?: boolean }) {
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" className={danger ? "chip-button danger" : "chip-button"} onClick={(e) => e.stopPropagation()}>
          {label}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover" sideOffset={6} onClick={(e) => e.stopPropagation()}>
          {text}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
});

const Thumbnail = memo(function Thumbnail({ device, kind }: { device: DeviceView; kind: AppKind }) {
  const picture = usePicture(device.id);
  if (picture) return <img className="thumb" src={picture.url} alt="" draggable={false} />;
  return (
    <div className="thumb placeholder">
      <KindPicture kind={kind} />
      {kind === "typing" ? <span className="place" lang="km">{TYPING_PLACES[placeIndex(device.id)]}</span> : null}
    </div>
  );
});

const tileClass = (selected: boolean, dimmed: boolean) => `tile${selected ? " selected" : ""}${dimmed ? " dimmed" : ""}`;

export const Tile = memo(function Tile({ d, device, selection, dimmed, now, running, problem, onToggle, onRetry, onView, observe, band }: TileProps) {
  const ref = useRef<HTMLDivElement>(null);
  // Out of the band the picture area stays an empty box of the same size:
  // the tile keeps its place, name, state and text, and costs little to draw.
  const light = useOutsideBand(band, device.id);
  // Nor does a selection change draw it again there: a Ctrl+A would redraw
  // all 500 tiles in one pass, most of them out of sight. The tile reads its
  // flag whenever it draws; meanwhile the element's class and pressed state
  // follow the flag, so the state is still said.
  const selected = useSelected(selection, device.id, !light);
  useEffect(() => {
    const el = ref.current;
    if (!light || !el) return;
    const follow = () => {
      const on = selection.has(device.id);
      el.className = tileClass(on, dimmed);
      el.setAttribute("aria-pressed", String(on));
    };
    // A change between the draw and this subscription is caught up here.
    follow();
    return selection.subscribeId(device.id, follow);
  }, [light, selection, device.id, dimmed]);
  useEffect(() => {
    observe(device.id, ref.current);
    return () => observe(device.id, null);
  }, [device.id, observe]);

  const online = device.presence === "online";
  const kind = appKind(device.app);
  const busy = busyLabel(d, device, running, now);
  const showProblem = !busy && problemShown(problem, device, now);
  const problemText = showProblem && problem ? problemLabel(d, problem.key) : null;
  const dot = device.presence === "missing" ? "missing" : !online ? "offline" : device.locked ? "locked" : "online";

  return (
    <div
      ref={ref}
      className={tileClass(selected, dimmed)}
      data-device={device.id}
      data-tour="tile"
      role="button"
      tabIndex={0}
      aria-pressed={selected}
      aria-label={accessibleLabel(d, device, busy, problemText)}
      title={hoverText(device)}
      onClick={() => onToggle(device.id)}
      onDoubleClick={() => {
        if (online) onView?.(device.id);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") onToggle(device.id);
      }}
    >
      <div className="tile-picture">
        {light ? null : (
          <>
            {device.presence === "offline" ? (
              <div className="thumb placeholder grey"><span>{d.tile.picture.offline}</span></div>
            ) : device.presence === "missing" ? (
              <div className="thumb placeholder danger">
                <span>{d.tile.picture.missing}</span>
                <Why label={d.tile.why} text={d.tile.whyMissing} />
              </div>
            ) : (
              <Thumbnail device={device} kind={kind} />
            )}
            {online && device.locked ? (
              <div className="veil lock-veil"><svg className="lock-badge" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round"><rect x="5" y="11" width="14" height="10" rx="2" /><path d="M8 11V8a4 4 0 0 1 8 0v3" /></svg>{d.tile.picture.locked}</div>
            ) : null}
            {busy ? (
              <div className="veil busy-veil"><span className="spinner" aria-hidden="true" />{busy}</div>
            ) : showProblem && problem ? (
              <div className="veil problem-veil">
                <strong>{problemText}</strong>
                <span className="ellipsis" title={failureText(d, problem.reason)}>{failureText(d, problem.reason)}</span>
                {onRetry ? (
                  <button
                    type="button"
                    className="retry"
                    onClick={(e) => {
                      e.stopPropagation();
                      onRetry(device.id);
                    }}
                    onKeyDown={(e) => e.stopPropagation()}
                  >
                    {d.tile.retry}
                  </button>
                ) : null}
              </div>
            ) : null}
            {online && !busy && !showProblem && onView ? (
              <button
                type="button"
                className="tile-view"
                onClick={(e) => {
                  e.stopPropagation();
                  onView(device.id);
                }}
                onDoubleClick={(e) => e.stopPropagation()}
                onKeyDown={(e) => e.stopPropagation()}
              >
                {d.tile.view}
              </button>
            ) : null}
            {selected ? <span className="badge check" aria-hidden="true">✓</span> : null}
            {online && device.hand ? <span className="badge hand">{handBadge(d, device.hand.since, now)}</span> : null}
            {!showProblem && notReady(device) ? (
              <span className="badge not-ready"><Why label={d.tile.noStudentApp} text={d.tile.whyNoStudentApp} danger /></span>
            ) : null}
          </>
        )}
      </div>
      <div className="tile-title">
        <span className={`dot ${dot}`} aria-hidden="true" />
        <span className="ellipsis">{shownName(device)}</span>
      </div>
      <div className="tile-detail">
        {online && device.app ? <AppIcon kind={kind} /> : null}
        <span className="ellipsis">{detailLine(d, device)}</span>
      </div>
    </div>
  );
});

export type PcTileProps = Omit<TileProps, "device"> & { id: string };

// A tile that follows its own PC (and the tile its own selected flag): a
// report or a selection change re-renders the tiles it concerns and no other.
export const PcTile = memo(function PcTile({ id, ...rest }: PcTileProps) {
  const device = useShownDevice(id);
  return device ? <Tile device={device} {...rest} /> : null;
});
