import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Popover, Tooltip } from "radix-ui";
import { useDict } from "../hooks";
import { useHideNotifications } from "../notifications";
import { presentStops, type TourStop } from "./tourModel";
import "../../styles/help.css";

const RING_GAP = 6;

interface Rect { top: number; left: number; width: number; height: number }

function ringAround(el: Element): Rect {
  const r = el.getBoundingClientRect();
  return { top: r.top - RING_GAP, left: r.left - RING_GAP, width: r.width + 2 * RING_GAP, height: r.height + 2 * RING_GAP };
}

// Walks the lab screen one marked element at a time. Stops whose element is
// absent when it starts are left out; with none left it ends at once.
export function Tour({ stops, onEnd }: { stops: TourStop[]; onEnd: () => void }) {
  const d = useDict();
  const [shown] = useState(() => presentStops(stops));
  const [at, setAt] = useState(0);
  const [rect, setRect] = useState<Rect | null>(null);
  const forward = useRef<HTMLButtonElement>(null);
  const ended = useRef(false);
  useHideNotifications(true);

  const end = () => {
    if (ended.current) return;
    ended.current = true;
    onEnd();
  };

  useEffect(() => {
    if (shown.length === 0) end();
  }, []);

  const stop = shown[at] as TourStop | undefined;

  // The ring follows its element through resizes and every scroll, wherever it happens.
  useLayoutEffect(() => {
    if (!stop) return;
    const el = document.querySelector(stop.target);
    if (!el) return;
    el.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    const follow = () => setRect(ringAround(el));
    follow();
    window.addEventListener("resize", follow);
    window.addEventListener("scroll", follow, true);
    return () => {
      window.removeEventListener("resize", follow);
      window.removeEventListener("scroll", follow, true);
    };
  }, [stop]);

  useEffect(() => {
    forward.current?.focus();
  }, [at, rect !== null]);

  if (!stop || !rect) return null;
  const last = at === shown.length - 1;
  return (
    <Popover.Root open onOpenChange={(open) => { if (!open) end(); }}>
      <Popover.Anchor asChild>
        <div className="tour-ring" aria-hidden="true" style={{ top: rect.top, left: rect.left, width: rect.width, height: rect.height }} />
      </Popover.Anchor>
      <Popover.Portal>
        <Popover.Content
          className="tour-popover"
          side={stop.placement}
          sideOffset={14}
          collisionPadding={12}
          updatePositionStrategy="always"
          aria-labelledby="tour-title"
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            forward.current?.focus();
          }}
        >
          <p className="tour-step muted small">{d.tour.step(at + 1, shown.length)}</p>
          <h2 id="tour-title">{stop.title}</h2>
          <p>{stop.body}</p>
          <div className="tour-buttons">
            <button type="button" className="link-button" onClick={end}>{d.tour.skip}</button>
            <span className="spacer" />
            {at > 0 ? <button type="button" onClick={() => setAt(at - 1)}>{d.tour.back}</button> : null}
            <button ref={forward} type="button" className="primary" onClick={() => (last ? end() : setAt(at + 1))}>
              {last ? d.common.done : d.tour.next}
            </button>
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function HelpIcon() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
      <circle cx="12" cy="12" r="9" />
      <path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6V14" />
      <circle cx="12" cy="17" r="0.6" fill="currentColor" />
    </svg>
  );
}

// The lab page's floating button that starts the tour.
export function TourButton({ onStart }: { onStart: () => void }) {
  const d = useDict();
  return (
    <Tooltip.Provider delayDuration={300}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <button type="button" className="tour-button" aria-label={d.tour.start} onClick={onStart}>
            <HelpIcon />
          </button>
        </Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content className="tooltip" side="left" sideOffset={8}>{d.tour.start}</Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
    </Tooltip.Provider>
  );
}
