import { StrictMode, useEffect, useRef } from "react";
import { createRoot } from "react-dom/client";
import type { HubClient } from "../client/hubClient";
import { subscribeLanguage } from "../i18n/language";
import { pageTitle, showTitle } from "../shell/title";
import { prefs } from "../prefs";
import { ClientContext, useClient, useClientState } from "./hooks";
import { SignInScreen } from "./SignInScreen";
import { Recover } from "./Recover";
import { LabScreen } from "./lab/LabScreen";
import { NotificationsProvider } from "./notifications";
import { raisedHands, shouldChime } from "./lab/labModel";
import { playChime } from "./lab/classes/chime";
import { useClassTracker, useLesson } from "./lab/classes/useClassTracker";
import { follows } from "./lab/classes/lessons";
import "../styles/fonts.css";
import "../styles/app.css";

function useHandChime(): void {
  const state = useClientState();
  const previous = useRef<Set<string> | null>(null);
  useEffect(() => {
    const next = raisedHands(state.devices);
    const before = previous.current;
    const same = before && before.size === next.size && [...next].every((k) => before.has(k));
    if (same) return;
    if (shouldChime(before, next, !!state.user) && prefs.handSound()) playChime();
    previous.current = next;
  }, [state.devices, state.user]);
}

function Main() {
  const client = useClient();
  const state = useClientState();
  useHandChime();
  useClassTracker(state.devices, state.class);
  const lesson = useLesson();

  useEffect(() => subscribeLanguage(() => client.publishDevices()), [client]);

  // The title names the class this computer follows, else the lab, while someone is signed in.
  const name = follows(state.class, lesson) ? lesson.name : state.labName;
  useEffect(() => {
    showTitle(pageTitle(!!state.user, name));
  }, [state.user, name]);

  return (
    <Recover version={state}>
      {state.user ? <LabScreen state={state} user={state.user} /> : <SignInScreen />}
    </Recover>
  );
}

export function App({ client }: { client: HubClient }) {
  return (
    <ClientContext.Provider value={client}>
      <NotificationsProvider>
        <Main />
      </NotificationsProvider>
    </ClientContext.Provider>
  );
}

export function mount(client: HubClient, root: HTMLElement): void {
  createRoot(root).render(
    <StrictMode>
      <App client={client} />
    </StrictMode>,
  );
}
