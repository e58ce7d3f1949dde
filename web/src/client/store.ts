// What the page knows of its lab, and how each checked event changes it. The
// reducer is pure: what it cannot do itself (answer a waiting request, store a
// token, drop pictures, send) it hands back as effects, in the order due.
import type { Connection } from "./connection";
import { PROTOCOL } from "./protocol";
import type { HubEvent } from "./hubEvents";
import type {
  AccountView, ClassView, DeviceView, PairingView, PresentationView, Room, ShareView, UpdateOffer, UsageView, UserView,
} from "./protocol";
import type { Answers } from "./requests";

export interface ClientState {
  connection: Connection;
  labName: string;
  needsSetup: boolean;
  labFingerprint: string;
  hubVersion: string;
  user: UserView | null;
  devices: DeviceView[];
  pairing: PairingView | null;
  users: AccountView[];
  room: Room | null;
  update: { offer: UpdateOffer | null; folder: string | null } | null;
  usage: UsageView | null;
  presenting: PresentationView | null;
  // undefined: the hub has not said yet; null: no class runs.
  class: ClassView | null | undefined;
  shares: Record<string, ShareView>;
  signedOutReason: string | null;
  error: string | null;
}

export interface Store {
  readonly state: ClientState;
  readonly devices: ReadonlyMap<string, DeviceView>;
  // Shares this window started; only theirs are followed.
  readonly ownShares: ReadonlySet<string>;
}

// What an event needs to know beyond the store.
export interface Context {
  // The order of the device list in the current language.
  compare(a: DeviceView, b: DeviceView): number;
  // The text shown when the hub speaks another protocol.
  protocolText(theirs: number, ours: number): string;
  tokenStored: boolean;
  // Whether a sign-in request with this id waits for its answer.
  signInWaits(requestId: string): boolean;
}

type Settle = { [A in Exclude<keyof Answers, "done">]: { kind: "answer"; answer: A; id: string; value: Answers[A] } }[Exclude<keyof Answers, "done">];

export type Effect =
  | Settle
  | { kind: "done"; id: string; ok: boolean; error: string | null }
  | { kind: "resume" }
  | { kind: "token"; token: string | null }
  | { kind: "watch_again" }
  | { kind: "keep_pictures"; of: ReadonlySet<string> }
  | { kind: "drop_picture"; of: string };

export interface Step { store: Store; effects: Effect[] }

export function initialState(): ClientState {
  return {
    connection: "connecting", labName: "", needsSetup: false, labFingerprint: "", hubVersion: "",
    user: null, devices: [], pairing: null, users: [], room: null, update: null, usage: null,
    presenting: null, class: undefined, shares: {}, signedOutReason: null, error: null,
  };
}

export function initialStore(): Store {
  return { state: initialState(), devices: new Map(), ownShares: new Set() };
}

function patch(store: Store, changes: Partial<ClientState>): Store {
  return { ...store, state: { ...store.state, ...changes } };
}

// The device list as the screens see it, sorted for the current language.
export function publishDevices(store: Store, compare: Context["compare"]): Store {
  return patch(store, { devices: [...store.devices.values()].sort(compare) });
}

export function followShare(store: Store, shareId: string): Store {
  return { ...store, ownShares: new Set(store.ownShares).add(shareId) };
}

// Local sign-out: what belongs to the signed-in user goes; the lab's name,
// set-up need, presentation, error, watching and live view stay.
export function signOut(store: Store, reason: string | null): Step {
  const next: Store = {
    state: {
      ...store.state,
      user: null, pairing: null, room: null, update: null, usage: null, devices: [], users: [],
      class: undefined, shares: {}, signedOutReason: reason,
    },
    devices: new Map(),
    ownShares: new Set(),
  };
  return { store: next, effects: [{ kind: "token", token: null }, { kind: "keep_pictures", of: new Set() }] };
}

export function reduce(store: Store, ev: HubEvent, ctx: Context): Step {
  const same = (changes: Partial<ClientState>): Step => ({ store: patch(store, changes), effects: [] });
  switch (ev.type) {
    case "welcome": {
      const changes: Partial<ClientState> = {
        labName: ev.lab_name, needsSetup: ev.needs_setup, labFingerprint: ev.lab_fingerprint, hubVersion: ev.version,
      };
      if (ev.protocol !== PROTOCOL) changes.error = ctx.protocolText(ev.protocol, PROTOCOL);
      // Resume a stored sign-in; without one, nobody is signed in.
      if (ctx.tokenStored) return { store: patch(store, changes), effects: [{ kind: "resume" }] };
      return same({ ...changes, user: null });
    }
    case "auth": {
      const { result } = ev;
      const answer: Effect = { kind: "answer", answer: "auth", id: ev.request_id, value: result };
      if (result.ok && result.user) {
        return {
          store: patch(store, { user: result.user, needsSetup: false, signedOutReason: null, error: null }),
          effects: [{ kind: "token", token: result.token }, { kind: "watch_again" }, answer],
        };
      }
      // A failed answer to this page's own request drops a stored token; one
      // nobody waits for drops the sign-in in any case.
      if (ctx.signInWaits(ev.request_id) && !ctx.tokenStored) return { store, effects: [answer] };
      return { store: patch(store, { user: null }), effects: [{ kind: "token", token: null }, answer] };
    }
    case "done":
      return { store, effects: [{ kind: "done", id: ev.request_id, ok: ev.ok, error: ev.error }] };
    case "pairing":
      return same({ pairing: ev.pairing });
    case "users":
      return same({ users: ev.users });
    case "lab":
      return same({ labName: ev.name });
    case "room":
      return same({ room: ev.room });
    case "update":
      return same({ update: { offer: ev.offer, folder: ev.folder } });
    case "usage":
      return same({ usage: ev.usage });
    case "usage_preview":
      return { store, effects: [{ kind: "answer", answer: "usage_preview", id: ev.request_id, value: ev.report }] };
    case "snapshot": {
      const devices = new Map(ev.devices.map((d) => [d.id, d]));
      const online = new Set(ev.devices.filter((d) => d.presence === "online").map((d) => d.id));
      return {
        store: publishDevices({ ...store, devices }, ctx.compare),
        effects: [{ kind: "keep_pictures", of: online }],
      };
    }
    case "device": {
      const d = ev.device;
      const devices = new Map(store.devices).set(d.id, d);
      return {
        store: publishDevices({ ...store, devices }, ctx.compare),
        effects: d.presence === "online" ? [] : [{ kind: "drop_picture", of: d.id }],
      };
    }
    case "command_result":
      return { store, effects: [{ kind: "answer", answer: "command_result", id: ev.result.request_id, value: ev.result }] };
    case "presenting":
      return same({ presenting: ev.presenting });
    case "audit": {
      const page = { entries: ev.entries, total: ev.total ?? ev.entries.length };
      return { store, effects: [{ kind: "answer", answer: "audit", id: ev.request_id, value: page }] };
    }
    case "share":
      if (!store.ownShares.has(ev.share.id)) return { store, effects: [] };
      return same({ shares: { ...store.state.shares, [ev.share.id]: ev.share } });
    case "class":
      return same({ class: ev.class });
    case "signed_out":
      return signOut(store, ev.reason);
    case "error":
      return same({ error: ev.message });
  }
}
