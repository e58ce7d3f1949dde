import { useCallback, useSyncExternalStore } from "react";
import { KeyedListeners } from "../../client/keyedListeners";

type Listener = () => void;

// The lab screen's selection of PCs. The screen follows the whole set; each
// tile follows only its own flag, so a change redraws the tiles it turns on
// or off and no other.
export class PcSelection {
  private ids: ReadonlySet<string> = new Set();
  private listeners = new Set<Listener>();
  private byId = new KeyedListeners();

  get = (): ReadonlySet<string> => this.ids;

  has(id: string): boolean {
    return this.ids.has(id);
  }

  set(next: Iterable<string>): void {
    const before = this.ids;
    const after = new Set(next);
    const changed: string[] = [];
    for (const id of after) if (!before.has(id)) changed.push(id);
    for (const id of before) if (!after.has(id)) changed.push(id);
    if (changed.length === 0) return;
    this.ids = after;
    for (const id of changed) this.byId.tell(id);
    for (const l of [...this.listeners]) l();
  }

  toggle(id: string): void {
    const next = new Set(this.ids);
    if (!next.delete(id)) next.add(id);
    this.set(next);
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  subscribeId(id: string, listener: Listener): () => void {
    return this.byId.add(id, listener);
  }
}

export function usePcSelection(selection: PcSelection): ReadonlySet<string> {
  return useSyncExternalStore(selection.subscribe, selection.get);
}

// One PC's flag; with follow false a change draws nothing, and the flag is
// read again whenever the caller draws.
export function useSelected(selection: PcSelection, id: string, follow = true): boolean {
  const subscribe = useCallback((l: Listener) => (follow ? selection.subscribeId(id, l) : () => {}), [selection, id, follow]);
  return useSyncExternalStore(subscribe, () => selection.has(id));
}
