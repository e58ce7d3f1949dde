type Listener = () => void;

// Listeners by PC id, so a change tells the few that follow that PC.
export class KeyedListeners {
  private byId = new Map<string, Set<Listener>>();

  add(id: string, listener: Listener): () => void {
    let set = this.byId.get(id);
    if (!set) {
      set = new Set();
      this.byId.set(id, set);
    }
    set.add(listener);
    return () => {
      const s = this.byId.get(id);
      if (!s) return;
      s.delete(listener);
      if (s.size === 0) this.byId.delete(id);
    };
  }

  tell(id: string): void {
    for (const l of [...(this.byId.get(id) ?? [])]) l();
  }
}
