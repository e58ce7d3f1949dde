// Preferences in local storage. Storage that throws or holds junk reads as the
// default; a failed write is dropped. Every write announces itself with the
// window event "kiv-pref" so that two views of one preference stay equal.

export const PREF_EVENT = "kiv-pref";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function announce(key: string): void {
  window.dispatchEvent(new CustomEvent(PREF_EVENT, { detail: key }));
}

export function writeText(key: string, value: string | null): void {
  try {
    const s = storage();
    if (s) {
      if (value === null) s.removeItem(key);
      else s.setItem(key, value);
    }
  } catch {
    // dropped: the preference simply is not kept
  }
  announce(key);
}

export function readJson<T>(key: string, fallback: T, valid: (v: unknown) => v is T): T {
  const text = readText(key);
  if (text === null) return fallback;
  try {
    const v: unknown = JSON.parse(text);
    return valid(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown): void {
  writeText(key, value === null || value === undefined ? null : JSON.stringify(value));
}

export const isBool = (v: unknown): v is boolean => typeof v === "boolean";
export const isTileSize = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 3;

export type View = "grid" | "room";
export function readView(): View {
  return readText("kiv-view") === "room" ? "room" : "grid";
}

export const prefs = {
  tileSize: () => readJson("kiv-tile-size", 1, isTileSize),
  handSound: () => readJson("kiv-hand-sound", true, isBool),
  sidebarCollapsed: () => readJson("kiv-sidebar-collapsed", false, isBool),
};
