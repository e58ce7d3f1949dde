import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { KeyedListeners } from "../../../client/keyedListeners";

type Listener = () => void;

// The tiles the observer has reported outside the watched band, each with its
// own listeners: such a tile draws light, and only the tiles that cross the
// band's edge are drawn again.
export class TileBand {
  private outside = new Set<string>();
  private listeners = new KeyedListeners();

  isOutside(id: string): boolean {
    return this.outside.has(id);
  }

  mark(id: string, outside: boolean): void {
    if (outside === this.outside.has(id)) return;
    if (outside) this.outside.add(id);
    else this.outside.delete(id);
    this.listeners.tell(id);
  }

  subscribe(id: string, listener: Listener): () => void {
    return this.listeners.add(id, listener);
  }
}

// Whether the tile was last reported outside the band; a tile not yet reported counts as inside.
export function useOutsideBand(band: TileBand | undefined, id: string): boolean {
  const subscribe = useCallback((l: Listener) => (band ? band.subscribe(id, l) : () => {}), [band, id]);
  return useSyncExternalStore(subscribe, () => !!band?.isOutside(id));
}

// Ids of the tiles on screen or within 200 px above or below it, sorted.
export function useVisibleTiles(): { visible: string[]; observe: (id: string, el: Element | null) => void; band: TileBand } {
  const [visible, setVisible] = useState<string[]>([]);
  const [band] = useState(() => new TileBand());
  const seen = useRef(new Set<string>());
  const elements = useRef(new Map<string, Element>());
  const ids = useRef(new WeakMap<Element, string>());
  const observer = useRef<IntersectionObserver | null>(null);

  const publish = useCallback(() => {
    const next = [...seen.current].sort();
    setVisible((prev) => (prev.length === next.length && prev.every((x, i) => x === next[i]) ? prev : next));
  }, []);

  if (!observer.current && typeof IntersectionObserver !== "undefined") {
    observer.current = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          const id = ids.current.get(e.target);
          if (!id) continue;
          if (e.isIntersecting) seen.current.add(id);
          else seen.current.delete(id);
          band.mark(id, !e.isIntersecting);
        }
        publish();
      },
      { rootMargin: "200px 0px 200px 0px" },
    );
  }

  useEffect(() => () => observer.current?.disconnect(), []);

  const observe = useCallback((id: string, el: Element | null) => {
    const old = elements.current.get(id);
    if (old && old !== el) {
      observer.current?.unobserve(old);
      elements.current.delete(id);
      band.mark(id, false);
      if (seen.current.delete(id)) publish();
    }
    if (el && old !== el) {
      elements.current.set(id, el);
      ids.current.set(el, id);
      observer.current?.observe(el);
    }
  }, [publish, band]);

  return { visible, observe, band };
}

export function usePageVisible(): boolean {
  const [shown, setShown] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setShown(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return shown;
}
