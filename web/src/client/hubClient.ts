// The page's hub client: the connection, the events read at the boundary and
// reduced into the store, the requests, and the upload of shared files.
import { HubConnection } from "./connection";
import { readThumbnailFrame } from "./frames";
import { EventReader } from "./hubEvents";
import { PictureStore } from "./pictureStore";
import type { InputEvent } from "./protocol";
import { randomShareId, randomUuid } from "./random";
import { REQUESTS, type Answer, type Answers, type RequestRow, type Requests } from "./requests";
import { readToken, writeToken } from "./sessionToken";
import { makeDeviceCompare } from "./deviceOrder";
import {
  followShare, initialStore, publishDevices, reduce, shownChange, signOut, takeDevice,
  type ClientState, type Context, type Effect, type Step, type Store,
} from "./store";
import type { DeviceView } from "./protocol";
import { pumpUpload } from "./upload";
import { dict, getLanguage, localeOf } from "../i18n/language";
import { translateHubText } from "../i18n/translate";
import { KeyedListeners } from "./keyedListeners";

// What the screens and the page's start use.
export type { ClientState } from "./store";
export type { Connection } from "./connection";
export { hubUrlFrom } from "./connection";

// Runs `work` once before the next frame is drawn. Reports that arrive within
// one frame are published together; without it, each one at once.
export type FrameScheduler = (work: () => void) => void;

// The browser's next frame, or 100 ms while the page draws no frames (hidden),
// so a raised hand is still heard.
export const nextFrame: FrameScheduler = (work) => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    work();
  };
  const frame = requestAnimationFrame(once);
  const timer = setTimeout(once, 100);
};

const atOnce: FrameScheduler = (work) => work();

// The requests of the table in requests.ts are methods of the client.
export interface HubClient extends Requests {}

export class HubClient {
  readonly pictures = new PictureStore();
  private readonly connection: HubConnection;
  private readonly reader = new EventReader();
  private store: Store = initialStore();
  private watching: string[] = [];
  private live: string | null = null;
  private listeners = new Set<() => void>();
  // Per PC: the object each PC is listed with, and who follows that PC.
  private listed = new Map<string, DeviceView>();
  private deviceListeners = new KeyedListeners();
  // Reports taken since the last publication: every PC reported, and those whose change shows.
  private reported = new Set<string>();
  private shownDue = new Set<string>();
  private frameDue = false;
  private readonly frame: FrameScheduler;

  constructor(url: string, options: { frame?: FrameScheduler } = {}) {
    this.frame = options.frame ?? atOnce;
    this.connection = new HubConnection(url, {
      status: (connection, error) => {
        this.flush();
        this.commit(publishStatus(this.store, connection, error));
      },
      text: (frame) => this.onText(frame),
      binary: (frame) => {
        const picture = readThumbnailFrame(frame);
        if (picture) this.pictures.put(picture);
      },
      // The hub closes a console that does not sign in in time; it comes back without flicker.
      comeBackQuietly: (code) => code === 4001 && !this.store.state.user,
    });
  }

  get url(): string {
    return this.connection.url;
  }

  // ---- life ----
  start(): void {
    this.connection.start();
  }

  stop(): void {
    this.connection.stop();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getState = (): ClientState => this.store.state;

  // One PC's listeners: told when the PC's listed or latest object changes.
  subscribeDevice(id: string, listener: () => void): () => void {
    return this.deviceListeners.add(id, listener);
  }


  // The PC as the list shows it (its quiet fields may be a report behind).
  shownDevice = (id: string): DeviceView | null => this.listed.get(id) ?? null;

  // The PC's latest report, for what shows its load and last contact.
  latestDevice = (id: string): DeviceView | null => (this.listed.has(id) ? this.store.devices.get(id) ?? null : null);

  sessionToken(): string | null {
    return readToken(this.url);
  }

  // Re-sorts the list, e.g. after the language changed.
  publishDevices(): void {
    this.flush();
    this.commit(publishDevices(this.store, deviceCompare()));
  }

  // ---- events ----
  private onText(frame: string): void {
    const ev = this.reader.read(frame);
    if (!ev) return;
    if (ev.type === "device") return this.take(ev.device);
    // Reports waiting for the frame go first, so events keep their order.
    this.flush();
    let step: Step;
    try {
      step = reduce(this.store, ev, this.context());
    } catch (e) {
      // A checked event that still cannot be taken is a fault of this page; the state stays.
      console.error(`[hub] event ${ev.type} not taken: ${e instanceof Error ? e.message : String(e)}`);
      return;
    }
    this.apply(step);
  }

  private context(): Context {
    const waiting = this.connection.waiting;
    const hub = this.url;
    return {
      compare: deviceCompare(),
      protocolText: (theirs, ours) => dict().connection.protocol(theirs, ours),
      get tokenStored() {
        return readToken(hub) !== null;
      },
      signInWaits: (id) => waiting.has("auth", id),
    };
  }

  private apply(step: Step): void {
    const changed = step.store.state !== this.store.state;
    const relist = step.store.state.devices !== this.store.state.devices;
    this.store = step.store;
    for (const effect of step.effects) this.run(effect);
    if (relist) for (const id of this.relist()) this.reported.add(id);
    if (changed) this.tell();
    this.tellDevices();
  }

  // A PC's report: stored now, published with the others of its frame.
  private take(device: DeviceView): void {
    const step = takeDevice(this.store, device);
    this.store = step.store;
    for (const effect of step.effects) this.run(effect);
    this.reported.add(device.id);
    if (shownChange(this.listed.get(device.id), device)) this.shownDue.add(device.id);
    if (this.frameDue) return;
    this.frameDue = true;
    this.frame(() => this.flush());
  }

  // Publishes the reports taken since the last frame: the list once when any
  // change shows, then each reporting PC's own listeners.
  private flush(): void {
    this.frameDue = false;
    if (this.shownDue.size > 0) {
      const due = this.shownDue;
      this.shownDue = new Set();
      const shown = (d: DeviceView) => (due.has(d.id) ? d : this.listed.get(d.id) ?? d);
      this.commit(publishDevices(this.store, deviceCompare(), shown));
    } else {
      this.tellDevices();
    }
  }

  // Takes the published list as the listed objects; the PCs whose object changed.
  private relist(): string[] {
    const next = new Map(this.store.state.devices.map((d) => [d.id, d]));
    const changed: string[] = [];
    for (const [id, d] of next) if (this.listed.get(id) !== d) changed.push(id);
    for (const id of this.listed.keys()) if (!next.has(id)) changed.push(id);
    this.listed = next;
    return changed;
  }

  private tellDevices(): void {
    if (this.reported.size === 0) return;
    const ids = this.reported;
    this.reported = new Set();
    for (const id of ids) this.deviceListeners.tell(id);
  }

  private commit(store: Store): void {
    this.apply({ store, effects: [] });
  }

  private tell(): void {
    for (const l of [...this.listeners]) l();
  }

  private run(effect: Effect): void {
    const waiting = this.connection.waiting;
    switch (effect.kind) {
      case "answer":
        return settle(waiting, effect);
      case "done": {
        const text = effect.error !== null ? translateHubText(dict(), effect.error) : dict().connection.refused;
        if (effect.ok) waiting.resolve("done", effect.id, undefined);
        else waiting.reject(effect.id, ["done"], new Error(text));
        // The hub refuses an admin-only request of any kind with done.
        waiting.reject(effect.id, ["audit", "usage_preview", "command_result"], new Error(text));
        return;
      }
      case "resume": {
        const token = readToken(this.url);
        if (token) this.connection.request("auth", (id) => ({ type: "resume", request_id: id, token })).catch(() => {});
        return;
      }
      case "token":
        return writeToken(this.url, effect.token);
      case "watch_again":
        if (this.watching.length > 0) this.connection.send({ type: "watch", devices: this.watching });
        if (this.live !== null) this.connection.send({ type: "live_view", device: this.live });
        return;
      case "keep_pictures":
        return this.pictures.retain((id) => effect.of.has(id));
      case "drop_picture":
        return this.pictures.drop(effect.of);
    }
  }

  // ---- requests ----
  private ask<A extends Answer>(answer: A, type: string, fields: object): Promise<Answers[A]> {
    return this.connection.request(answer, (id) => ({ type, request_id: id, ...fields }));
  }

  static {
    const rows: Record<string, RequestRow> = REQUESTS;
    for (const [name, row] of Object.entries(rows)) {
      Object.defineProperty(HubClient.prototype, name, {
        configurable: true,
        writable: true,
        value(this: HubClient, ...args: never[]) {
          return this.ask(row.answer, row.type, row.fields(...args));
        },
      });
    }
  }

  // ---- messages without an answer ----
  logout(): void {
    this.flush();
    this.connection.send({ type: "logout" });
    this.apply(signOut(this.store, null));
  }

  watch(ids: string[]): void {
    const next = [...new Set(ids)].sort();
    if (next.length === this.watching.length && next.every((id, i) => id === this.watching[i])) return;
    this.watching = next;
    if (this.store.state.user) this.connection.send({ type: "watch", devices: next });
  }

  liveView(id: string | null): void {
    if (id !== this.live && this.store.state.user) this.connection.send({ type: "live_view", device: id });
    this.live = id;
  }

  input(deviceId: string, events: InputEvent[]): void {
    if (events.length > 0) this.connection.send({ type: "input", device: deviceId, events });
  }

  checkUpdate(): void {
    this.connection.send({ type: "check_update", request_id: randomUuid() });
  }

  // ---- files ----
  async sendFiles(targets: string[], files: File[], onProgress: (fraction: number) => void): Promise<string> {
    const shareId = randomShareId();
    // Followed before the offer goes out, so the hub's first share event is taken.
    this.store = followShare(this.store, shareId);
    await this.shareFiles(shareId, targets, files.map((f) => ({ name: f.name, size: f.size })));
    const link = { socket: () => this.connection.socket(), lost: () => new Error(dict().connection.lost) };
    await pumpUpload(link, shareId, files, onProgress);
    return shareId;
  }
}

let sorting: { locale: string; compare: Context["compare"] } | null = null;

// One collator per language, not one per event.
function deviceCompare(): Context["compare"] {
  const locale = localeOf(getLanguage());
  if (sorting?.locale !== locale) sorting = { locale, compare: makeDeviceCompare(locale) };
  return sorting.compare;
}

function publishStatus(store: Store, connection: ClientState["connection"], error: string | null | undefined): Store {
  const state = error === undefined ? { ...store.state, connection } : { ...store.state, connection, error };
  return { ...store, state };
}

function settle(waiting: HubConnection["waiting"], effect: Extract<Effect, { kind: "answer" }>): void {
  switch (effect.answer) {
    case "auth": return waiting.resolve("auth", effect.id, effect.value);
    case "command_result": return waiting.resolve("command_result", effect.id, effect.value);
    case "audit": return waiting.resolve("audit", effect.id, effect.value);
    case "usage_preview": return waiting.resolve("usage_preview", effect.id, effect.value);
  }
}
