import type { ThumbnailFrame } from "./frames";
import { KeyedListeners } from "./keyedListeners";

export interface Picture { url: string; takenAt: number }
type Listener = () => void;

// Latest thumbnail per PC as a blob address. The old address is revoked only
// after its replacement is stored, so an <img> never points at a dead one.
export class PictureStore {
  private pictures = new Map<string, Picture>();
  private listeners = new KeyedListeners();

  put(frame: ThumbnailFrame): void {
    const url = URL.createObjectURL(new Blob([frame.image as BlobPart], { type: frame.mime }));
    const old = this.pictures.get(frame.deviceId);
    this.pictures.set(frame.deviceId, { url, takenAt: frame.takenAt });
    if (old) URL.revokeObjectURL(old.url);
    this.tell(frame.deviceId);
  }

  drop(id: string): void {
    const old = this.pictures.get(id);
    if (!old) return;
    this.pictures.delete(id);
    URL.revokeObjectURL(old.url);
    this.tell(id);
  }

  retain(keep: (id: string) => boolean): void {
    for (const id of [...this.pictures.keys()]) if (!keep(id)) this.drop(id);
  }

  clear(): void {
    this.retain(() => false);
  }

  get(id: string): Picture | null {
    return this.pictures.get(id) ?? null;
  }

  subscribe(id: string, listener: Listener): () => void {
    return this.listeners.add(id, listener);
  }


  private tell(id: string): void {
    this.listeners.tell(id);
  }

}
