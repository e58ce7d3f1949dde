import { createContext, useContext, useEffect, useState, useSyncExternalStore } from "react";
import type { ClientState, HubClient } from "../client/hubClient";
import { dict, getLanguage, subscribeLanguage } from "../i18n/language";
import type { Dictionary, Language } from "../i18n/dictionary";
import { PREF_EVENT } from "../prefs";
import { getTheme, subscribeTheme, type ThemeChoice } from "../shell/theme";
import type { Picture } from "../client/pictureStore";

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
