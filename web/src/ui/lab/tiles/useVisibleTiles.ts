import { useCallback, useEffect, useRef, useState } from "react";

// Ids of the tiles on screen or within 200 px above or below it, sorted.
export function useVisibleTiles(): { visible: string[]; observe: (id: string, el: Element | null) => void } {
  const [visible, setVisible] = useState<string[]>([]);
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
      if (seen.current.delete(id)) publish();
    }
    if (el && old !== el) {
      elements.current.set(id, el);
      ids.current.set(el, id);
      observer.current?.observe(el);
    }
  }, [publish]);

  return { visible, observe };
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
