import { createContext, useCallback, useContext, useEffect, useState, useSyncExternalStore } from "react";
import type { ClientState, HubClient } from "../client/hubClient";
import { dict, getLanguage, subscribeLanguage } from "../i18n/language";
import type { Dictionary, Language } from "../i18n/dictionary";
import { PREF_EVENT } from "../prefs";
import { getTheme, subscribeTheme, type ThemeChoice } from "../shell/theme";
import type { Picture } from "../client/pictureStore";
import type { DeviceView } from "../client/protocol";

export const ClientContext = createContext<HubClient | null>(null);

export function useClient(): HubClient {
  const c = useContext(ClientContext);
  if (!c) throw new Error("no hub client");
  return c;
}

export function useClientState(): ClientState {
  const client = useClient();
  return useSyncExternalStore((l) => client.subscribe(l), client.getState);
}

export function useLanguage(): Language {
  return useSyncExternalStore(subscribeLanguage, getLanguage);
}

export function useDict(): Dictionary {
  useLanguage();
  return dict();
}

export function useTheme(): ThemeChoice {
  return useSyncExternalStore(subscribeTheme, getTheme);
}

// One PC as the list shows it; re-renders only when that PC's shown fields change.
export function useShownDevice(id: string): DeviceView | null {
  const client = useClient();
  const subscribe = useCallback((l: () => void) => client.subscribeDevice(id, l), [client, id]);
  return useSyncExternalStore(subscribe, () => client.shownDevice(id));
}

// One PC's latest report (its load and last contact included); null for none.
export function useLatestDevice(id: string | null): DeviceView | null {
  const client = useClient();
  const subscribe = useCallback((l: () => void) => (id === null ? () => {} : client.subscribeDevice(id, l)), [client, id]);
  return useSyncExternalStore(subscribe, () => (id === null ? null : client.latestDevice(id)));
}

export function usePicture(id: string): Picture | null {
  const client = useClient();
  return useSyncExternalStore((l) => client.pictures.subscribe(id, l), () => client.pictures.get(id));
}

// A preference value that follows every write of its key, from any view.
export function usePref<T>(key: string, read: () => T): T {
  const [value, setValue] = useState(read);
  useEffect(() => {
    const on = (e: Event) => {
      if ((e as CustomEvent).detail === key) setValue(read());
    };
    window.addEventListener(PREF_EVENT, on);
    return () => window.removeEventListener(PREF_EVENT, on);
  }, [key, read]);
  return value;
}
