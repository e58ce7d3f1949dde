import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import "../styles/actions.css";

export type Tone = "success" | "warning" | "danger" | "info";

export interface Notice {
  tone: Tone;
  title: string;
  description?: string;
  action?: { label: string; run: () => void };
  // Infinity keeps the notification until it is replaced.
  durationMs?: number;
  // Something is still under way.
  spinner?: boolean;
}

// Shows notifications that a later one replaces in place, such as a spinner
// that gives way to its outcome.
export interface NoticeSink {
  show: (n: Notice) => number;
  // A notification that is gone meanwhile is shown anew.
  replace: (id: number, n: Notice) => void;
  dismiss: (id: number) => void;
}

interface Shown extends Notice {
  id: number;
  // Time left while shown; it does not run down while notifications are hidden.
  left: number;
  // Grows with each replacement, so a timer of the old content cannot touch the new one.
  version: number;
}

const DEFAULT_MS = 6_000;
const WITH_ACTION_MS = 10_000;
const MAX_SHOWN = 4;

interface Host {
  notify: (n: Notice) => void;
  sink: NoticeSink;
  hide: (delta: number) => void;
  raise: (delta: number) => void;
}

const HostContext = createContext<Host | null>(null);

export function useNotify(): (n: Notice) => void {
  const host = useContext(HostContext);
  if (!host) throw new Error("no notifications host");
  return host.notify;
}

export function useNoticeSink(): NoticeSink {
  const host = useContext(HostContext);
  if (!host) throw new Error("no notifications host");
  return host.sink;
}

// While `hidden` is true (a menu, form or dialog is open), notifications are
// kept but not drawn, and their time does not run.
export function useHideNotifications(hidden: boolean): void {
  const host = useContext(HostContext);
  useEffect(() => {
    if (!host || !hidden) return;
    host.hide(1);
    return () => host.hide(-1);
  }, [host, hidden]);
}

// The lab page's bar sits at the bottom; notifications are drawn above it.
export function useRaiseNotifications(raised: boolean): void {
  const host = useContext(HostContext);
  useEffect(() => {
    if (!host || !raised) return;
    host.raise(1);
    return () => host.raise(-1);
  }, [host, raised]);
}

type OnClose = (id: number, left: number, version: number) => void;

function Item({ n, paused, onClose }: { n: Shown; paused: boolean; onClose: OnClose }) {
  const started = useRef(0);
  useEffect(() => {
    if (paused || !Number.isFinite(n.left)) return;
    started.current = Date.now();
    const t = setTimeout(() => onClose(n.id, 0, n.version), n.left);
    return () => {
      clearTimeout(t);
      // Keep what is left for when the notifications show again.
      onClose(n.id, Math.max(0, n.left - (Date.now() - started.current)), n.version);
    };
  }, [paused, n.id, n.left, n.version, onClose]);

  return (
    <div
      className={`notice notice-${n.tone}`}
      role={n.tone === "danger" ? "alert" : "status"}
      aria-live={n.tone === "danger" ? "assertive" : "polite"}
      aria-atomic="true"
    >
      <strong className="notice-title">
        {n.spinner ? <span className="spinner" aria-hidden="true" /> : null}
        {n.title}
      </strong>
      {n.description ? <span className="notice-description">{n.description}</span> : null}
      {n.action ? (
        <button
          type="button"
          className="notice-action"
          onClick={() => {
            const run = n.action!.run;
            onClose(n.id, 0, n.version);
            run();
          }}
        >
          {n.action.label}
        </button>
      ) : null}
    </div>
  );
}

export function NotificationsProvider({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState<Shown[]>([]);
  const [hidden, setHidden] = useState(0);
  const [raised, setRaised] = useState(0);
  const nextId = useRef(1);

  const show = useCallback((n: Notice) => {
    const left = n.durationMs ?? (n.action ? WITH_ACTION_MS : DEFAULT_MS);
    const item: Shown = { ...n, id: nextId.current++, left, version: 0 };
    setShown((list) => [...list, item].slice(-MAX_SHOWN));
    return item.id;
  }, []);
  const notify = useCallback((n: Notice) => {
    show(n);
  }, [show]);

  const replace = useCallback((id: number, n: Notice) => {
    const left = n.durationMs ?? (n.action ? WITH_ACTION_MS : DEFAULT_MS);
    setShown((list) => {
      const i = list.findIndex((x) => x.id === id);
      if (i < 0) return [...list, { ...n, id: nextId.current++, left, version: 0 }].slice(-MAX_SHOWN);
      const next = list.slice();
      next[i] = { ...n, id, left, version: list[i].version + 1 };
      return next;
    });
  }, []);

  const dismiss = useCallback((id: number) => {
    setShown((list) => (list.some((x) => x.id === id) ? list.filter((x) => x.id !== id) : list));
  }, []);

  // left 0 removes the notification; otherwise it records the time left.
  const onClose = useCallback<OnClose>((id, left, version) => {
    setShown((list) => {
      const i = list.findIndex((x) => x.id === id);
      if (i < 0 || list[i].version !== version) return list;
      if (left <= 0) return list.filter((x) => x.id !== id);
      if (list[i].left === left) return list;
      const next = list.slice();
      next[i] = { ...list[i], left };
      return next;
    });
  }, []);

  const host = useMemo<Host>(
    () => ({
      notify,
      sink: { show, replace, dismiss },
      hide: (delta) => setHidden((h) => h + delta),
      raise: (delta) => setRaised((r) => r + delta),
    }),
    [notify, show, replace, dismiss],
  );

  const paused = hidden > 0;
  return (
    <HostContext.Provider value={host}>
      {children}
      {/* aria-live keeps the region readable while a modal dialog hides the rest of the page */}
      <div className={`notices${raised > 0 ? " raised" : ""}`} aria-live="off" hidden={paused || shown.length === 0}>
        {shown.map((n) => (
          <Item key={n.id} n={n} paused={paused} onClose={onClose} />
        ))}
      </div>
    </HostContext.Provider>
  );
}
