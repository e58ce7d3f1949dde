// One PC's screen as large as the window allows, with Take Control: while in
// control the teacher's mouse, wheel and keys go to the PC.
import { useCallback, useEffect, useRef, useState, type FormEvent, type PointerEvent as ReactPointerEvent } from "react";
import { Dialog, Popover, Tooltip } from "radix-ui";
import type { DeviceView, UserView } from "../../../client/protocol";
import { useClient, useDict, usePicture } from "../../hooks";
import { useNotify } from "../../notifications";
import { shownName } from "../labModel";
import { useRunAction } from "../runAction";
import { InputForwarder, buttonName, isApplePlatform, keyCodeFor, toPicturePoint } from "./inputForwarder";
import "../../../styles/live.css";

export const PICTURE_WAIT_MS = 5_000;

export interface LiveViewProps {
  device: DeviceView;
  user: UserView;
  prev: string | null;
  next: string | null;
  onShow: (id: string) => void;
  onClose: () => void;
}

function inTextField(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest("input, textarea, select, [contenteditable=''], [contenteditable='true']");
}

// The second line of the header: the user (only when the PC has a name of
// its own, since the user is the title otherwise) and the open app.
function userAndApp(noOne: string, device: DeviceView): string {
  const who = [device.name ? device.user : null, device.app].filter((x): x is string => !!x).join(" · ");
  return who || (device.user ? "" : noOne);
}

// Pointer buttons as the `buttons` bit mask reports them.
const BUTTON_BITS: Record<number, number> = { 0: 1, 1: 4, 2: 2 };

// Tooltips of a disabled button hang on a wrapper: disabled buttons get no pointer events.
function Explained({ tip, children }: { tip: string | null; children: React.ReactNode }) {
  if (!tip) return <>{children}</>;
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span className="tip-wrap" tabIndex={0} aria-label={tip}>{children}</span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="bottom" sideOffset={6}>{tip}</Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function MessageForm({ name, disabled, onSend }: { name: string; disabled: boolean; onSend: (text: string) => void }) {
  const d = useDict();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [error, setError] = useState(false);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const trimmed = text.trim();
    if (!trimmed) {
      setError(true);
      return;
    }
    onSend(trimmed);
    setText("");
    setError(false);
    setOpen(false);
  };
  return (
    <Popover.Root open={open} onOpenChange={(o) => { setOpen(o); setError(false); }}>
      <Popover.Trigger asChild>
        <button type="button" disabled={disabled}>{d.bar.message.label}</button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover live-form" sideOffset={6} aria-label={d.bar.message.title}>
          <form onSubmit={submit}>
            <strong>{d.bar.message.title}</strong>
            <p className="muted ellipsis" title={d.bar.to(name)}>{d.bar.to(name)}</p>
            <label className="field">
              <span>{d.bar.message.field}</span>
              <input
                value={text}
                placeholder={d.bar.message.placeholder}
                aria-invalid={error}
                onChange={(e) => { setText(e.target.value); setError(false); }}
              />
            </label>
            {error ? <p className="field-error" role="alert">{d.bar.message.empty}</p> : null}
            <div className="form-buttons">
              <button type="button" onClick={() => setOpen(false)}>{d.common.cancel}</button>
              <button type="submit" className="primary">{d.bar.message.cta}</button>
            </div>
          </form>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function LiveView({ device, user, prev, next, onShow, onClose }: LiveViewProps) {
  const client = useClient();
  const d = useDict();
  const notify = useNotify();
  const runAction = useRunAction();
  const picture = usePicture(device.id);
  const id = device.id;
  const name = shownName(device);
  const online = device.presence === "online";

  // Wanted belongs to one PC: moving to another PC is never wanted.
  const [wantedFor, setWantedFor] = useState<string | null>(null);
  const controller = device.controlled_by;
  const otherController = !!controller && controller !== user.name;
  const inControl = wantedFor === id && online && controller === user.name;

  useEffect(() => {
    if (wantedFor !== null && (otherController || !online)) setWantedFor(null);
  }, [wantedFor, otherController, online]);

  // The picture timer restarts whenever the shown PC changes.
  const [waitedFor, setWaitedFor] = useState<string | null>(null);
  useEffect(() => {
    const t = setTimeout(() => setWaitedFor(id), PICTURE_WAIT_MS);
    return () => clearTimeout(t);
  }, [id]);
  const waited = waitedFor === id;

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const takeControl = () => {
    client.control(id).then(
      () => {
        if (alive.current) setWantedFor(id);
      },
      (failure: unknown) => {
        if (alive.current) setWantedFor(null);
        notify({ tone: "danger", title: d.live.controlFailed, description: failure instanceof Error ? failure.message : String(failure) });
      },
    );
  };
  const stopControl = () => {
    setWantedFor(null);
    client.control(null).catch(() => {});
  };

  // While in control every key of the window goes to the PC, before any
  // handler of the console, whether or not the desktop guards already
  // prevented its default.
  const forwarder = useRef<InputForwarder | null>(null);
  useEffect(() => {
    if (!inControl) return;
    const f = new InputForwarder((events) => client.input(id, events));
    forwarder.current = f;
    const apple = isApplePlatform();
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const code = keyCodeFor(e.code, apple);
      if (code) f.key(code, e.type === "keydown");
    };
    const onBlur = () => f.releaseAll();
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKey, true);
      window.removeEventListener("blur", onBlur);
      f.releaseAll();
      if (forwarder.current === f) forwarder.current = null;
    };
  }, [inControl, id, client]);

  const img = useRef<HTMLImageElement | null>(null);
  // The size of this PC's last picture that finished loading. While the next
  // frame loads (ten a second) the element reports 0 × 0, and a press or
  // release then must still reach the PC.
  const loaded = useRef<{ id: string; width: number; height: number } | null>(null);
  const onLoad = (e: React.SyntheticEvent<HTMLImageElement>) => {
    const el = e.currentTarget;
    if (el.naturalWidth > 0 && el.naturalHeight > 0) loaded.current = { id, width: el.naturalWidth, height: el.naturalHeight };
  };
  const pointFor = (e: { clientX: number; clientY: number }) => {
    const el = img.current;
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const last = loaded.current?.id === id ? loaded.current : null;
    const natural = el.naturalWidth > 0 && el.naturalHeight > 0 ? { width: el.naturalWidth, height: el.naturalHeight } : last;
    if (!natural) return null;
    return toPicturePoint(e.clientX - r.left, e.clientY - r.top, { width: r.width, height: r.height },
      { width: natural.width, height: natural.height });
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLImageElement>) => {
    const f = forwarder.current;
    const which = buttonName(e.button);
    if (!f || !which) return;
    e.preventDefault();
    const at = pointFor(e);
    if (!at) return;
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // capture is a nicety; the release still arrives on the window's blur at worst
    }
    f.button(which, true, at);
  };
  const onPointerUp = (e: ReactPointerEvent<HTMLImageElement>) => {
    const f = forwarder.current;
    const which = buttonName(e.button);
    if (!f || !which) return;
    f.button(which, false, pointFor(e));
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLImageElement>) => {
    const f = forwarder.current;
    if (!f) return;
    const at = pointFor(e);
    // A second button pressed or released while one is held comes as a move.
    const which = e.button >= 0 ? buttonName(e.button) : null;
    if (which) {
      f.button(which, (e.buttons & BUTTON_BITS[e.button]) !== 0, at);
      return;
    }
    if (at) f.move(at.x, at.y);
  };

  // React's wheel listener is passive; this one must stop the page scrolling.
  const setImg = useCallback((el: HTMLImageElement | null) => {
    img.current = el;
  }, []);
  useEffect(() => {
    const el = img.current;
    if (!inControl || !el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      forwarder.current?.wheel(e.deltaX, e.deltaY, e.deltaMode);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [inControl, picture !== null]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (inControl || inTextField(e.target)) return;
    if (e.key === "ArrowLeft" && prev) {
      e.preventDefault();
      onShow(prev);
    } else if (e.key === "ArrowRight" && next) {
      e.preventDefault();
      onShow(next);
    }
  };

  const dot = device.presence === "missing" ? "missing" : !online ? "offline" : device.locked ? "locked" : "online";
  const second = online ? userAndApp(d.tile.nobody, device) : d.tile.picture.offline;
  const cannotControl = !device.can_control;
  const controlTip = otherController ? d.live.controlledBy(controller!) : cannotControl ? d.live.controlNotHere : null;

  return (
    <Dialog.Root open onOpenChange={(open) => { if (!open) onClose(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className="live-overlay" />
        <Dialog.Content
          className={`live${inControl ? " in-control" : ""}`}
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => { if (inControl) e.preventDefault(); }}
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          onKeyDown={onKeyDown}
        >
          <Tooltip.Provider delayDuration={200}>
            <Dialog.Title className="visually-hidden">{d.live.title(name)}</Dialog.Title>
            <header className="live-header">
              <span className={`dot ${dot}`} aria-hidden="true" />
              <div className="live-name">
                <strong className="ellipsis" title={name}>{name}</strong>
                <span className="ellipsis muted" title={second}>{second}</span>
              </div>
              <span className={`live-badge${inControl ? " control" : ""}`}>{inControl ? d.live.inControl : d.live.live}</span>
              <div className="live-tools">
                <button type="button" aria-label={d.live.prev} title={d.live.prev} disabled={!prev || inControl} onClick={() => prev && onShow(prev)}>
                  <span aria-hidden="true">‹</span>
                </button>
                <button type="button" aria-label={d.live.next} title={d.live.next} disabled={!next || inControl} onClick={() => next && onShow(next)}>
                  <span aria-hidden="true">›</span>
                </button>
                {inControl ? (
                  <button type="button" className="danger" onClick={stopControl}>{d.live.stopControl}</button>
                ) : (
                  <Explained tip={controlTip}>
                    <button type="button" disabled={!online || cannotControl || otherController} onClick={takeControl}>
                      {otherController ? d.live.controlledBy(controller!) : d.live.control}
                    </button>
                  </Explained>
                )}
                {device.hand ? (
                  <button type="button" disabled={!online} onClick={() => runAction({ kind: "lower_hand" }, [id])}>{d.live.lowerHand}</button>
                ) : null}
                <MessageForm name={name} disabled={!online} onSend={(text) => runAction({ kind: "message", text }, [id])} />
                <button
                  type="button"
                  disabled={!online}
                  onClick={() => runAction(device.locked ? { kind: "unlock" } : { kind: "lock", message: null, blank: false }, [id])}
                >
                  {device.locked ? d.live.unlock : d.live.lock}
                </button>
                <Dialog.Close asChild>
                  <button type="button" className="primary">{d.common.done}</button>
                </Dialog.Close>
              </div>
            </header>
            <div className="live-picture">
              {!online ? (
                <p className="live-note">{d.live.offline}</p>
              ) : picture ? (
                <img
                  ref={setImg}
                  className="live-img"
                  src={picture.url}
                  alt=""
                  draggable={false}
                  onLoad={onLoad}
                  onPointerDown={onPointerDown}
                  onPointerUp={onPointerUp}
                  onPointerMove={onPointerMove}
                  onContextMenu={(e) => e.preventDefault()}
                />
              ) : waited ? (
                <p className="live-note">{device.student_app ? d.live.noPicture : d.live.noStudentApp}</p>
              ) : (
                <p className="live-note"><span className="spinner" aria-hidden="true" />{d.live.waiting}</p>
              )}
            </div>
            <footer className="live-footer">{inControl ? d.live.controlling : d.live.note}</footer>
          </Tooltip.Provider>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
