import {
  PROTOCOL,
  type AccountView, type Action, type AuditEntry, type AuditFilter, type AuthResult, type ClassView,
  type CommandResult, type DeviceView, type InputEvent, type PairingView, type PresentationView,
  type Role, type Room, type Seat, type ShareView, type UpdateOffer, type UsageView, type UserView,
} from "./protocol";
import { buildUploadFrame, readThumbnailFrame } from "./frames";
import { PictureStore } from "./pictureStore";
import { randomShareId, randomUuid } from "./random";
import { readToken, writeToken } from "./sessionToken";
import { makeDeviceCompare } from "./deviceOrder";
import { dict, getLanguage, localeOf } from "../i18n/language";
import { translateHubText } from "../i18n/translate";

export type Connection = "connecting" | "open" | "closed";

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

export const DEFAULT_HUB_URL = "ws://127.0.0.1:7400/console";
export const REQUEST_TIMEOUT_MS = 15_000;
export const UPLOAD_SLICE = 262_144;
export const UPLOAD_HIGH_WATER = 4_194_304;
const UPLOAD_POLL_MS = 20;

// The hub's address from ?hub=, taken only when it is a ws: or wss: URL.
export function hubUrlFrom(search: string): string {
  const raw = new URLSearchParams(search).get("hub");
  if (!raw) return DEFAULT_HUB_URL;
  try {
    const u = new URL(raw);
    if (u.protocol === "ws:" || u.protocol === "wss:") return raw;
  } catch {
    // not a URL at all
  }
  return DEFAULT_HUB_URL;
}

export function backoffDelay(attempt: number): number {
  return Math.min(1000 * 2 ** attempt, 10_000);
}

export function initialState(): ClientState {
  return {
    connection: "connecting", labName: "", needsSetup: false, labFingerprint: "", hubVersion: "",
    user: null, devices: [], pairing: null, users: [], room: null, update: null, usage: null,
    presenting: null, class: undefined, shares: {}, signedOutReason: null, error: null,
  };
}

interface Waiting<T> {
  resolve: (v: T) => void;
  reject: (e: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}
type Table<T> = Map<string, Waiting<T>>;

type Json = Record<string, unknown>;

function need(cond: unknown, what: string): asserts cond {
  if (!cond) throw new Error(`bad event: ${what}`);
}

function asObject(v: unknown, what: string): Json {
  need(v !== null && typeof v === "object" && !Array.isArray(v), what);
  return v as Json;
}

function asDevice(v: unknown): DeviceView {
  const d = asObject(v, "device");
  need(typeof d.id === "string" && typeof d.hostname === "string", "device id");
  need(d.presence === "online" || d.presence === "offline" || d.presence === "missing", "presence");
  const power = d.power as { op?: unknown; at?: unknown } | null | undefined;
  need(!power || (["shutdown", "restart", "log_out"].includes(power.op as string) && typeof power.at === "number"), "power");
  const hand = d.hand as { since?: unknown } | null | undefined;
  need(!hand || typeof hand.since === "number", "hand");
  return {
    ...(d as unknown as DeviceView),
    name: typeof d.name === "string" ? d.name : null,
    user: typeof d.user === "string" ? d.user : null,
    app: typeof d.app === "string" ? d.app : null,
    locked: d.locked === true,
    blocked: Array.isArray(d.blocked) ? (d.blocked as unknown[]).filter((s): s is string => typeof s === "string") : [],
    hand: d.hand && typeof d.hand === "object" ? (d.hand as DeviceView["hand"]) : null,
    power: d.power && typeof d.power === "object" ? (d.power as DeviceView["power"]) : null,
  };
}

export class HubClient {
  readonly url: string;
  readonly pictures = new PictureStore();
  private ws: WebSocket | null = null;
  private state: ClientState = initialState();
  private devices = new Map<string, DeviceView>();
  private watching: string[] = [];
  private live: string | null = null;
  private ownShares = new Set<string>();
  private auths: Table<AuthResult> = new Map();
  private dones: Table<void> = new Map();
  private results: Table<CommandResult> = new Map();
  private audits: Table<{ entries: AuditEntry[]; total: number }> = new Map();
  private previews: Table<string> = new Map();
  private attempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private listeners = new Set<() => void>();

  constructor(url: string) {
    this.url = url;
  }

  // ---- life ----
  start(): void {
    this.stopped = false;
    this.connect(false);
  }

  stop(): void {
    this.stopped = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const ws = this.ws;
    this.ws = null;
    ws?.close();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getState = (): ClientState => this.state;

  sessionToken(): string | null {
    return readToken();
  }

  // ---- state ----
  private set(patch: Partial<ClientState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private tables(): Table<never>[] {
    return [this.auths, this.dones, this.results, this.audits, this.previews] as unknown as Table<never>[];
  }

  // Re-sorts the list, e.g. after the language changed.
  publishDevices(): void {
    const compare = makeDeviceCompare(localeOf(getLanguage()));
    this.set({ devices: [...this.devices.values()].sort(compare) });
  }

  // ---- connection ----
  private connect(quiet: boolean): void {
    if (this.stopped) return;
    if (!quiet) this.set({ connection: "connecting" });
    let ws: WebSocket;
    try {
      ws = new WebSocket(this.url);
      ws.binaryType = "arraybuffer";
    } catch (e) {
      this.set({ connection: "closed", error: e instanceof Error ? e.message : String(e) });
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (ws !== this.ws) return;
      this.attempt = 0;
      this.sendJson({ type: "hello", protocol: PROTOCOL });
      this.set({ connection: "open", error: null });
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (ws !== this.ws) return;
      if (typeof ev.data === "string") this.onText(ev.data);
      else if (ev.data instanceof ArrayBuffer) this.onBinary(ev.data);
    };
    ws.onclose = (ev: CloseEvent) => this.onClose(ws, ev.code);
  }

  private onClose(ws: WebSocket, code: number): void {
    if (ws !== this.ws) return;
    this.ws = null;
    const lost = dict().connection.lost;
    for (const table of this.tables()) {
      for (const w of table.values()) {
        clearTimeout(w.timer);
        w.reject(new Error(lost));
      }
      table.clear();
    }
    if (code === 4001 && !this.state.user) {
      // the hub closes consoles that do not sign in in time; come back without flicker
      this.connect(true);
      return;
    }
    this.set({ connection: "closed" });
    this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    if (this.stopped) return;
    const delay = backoffDelay(this.attempt);
    this.attempt += 1;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.connect(false);
    }, delay);
  }

  private isOpen(): boolean {
    return !!this.ws && this.ws.readyState === WebSocket.OPEN;
  }

  private sendJson(msg: object): boolean {
    if (!this.isOpen()) return false;
    this.ws!.send(JSON.stringify(msg));
    return true;
  }

  private onBinary(data: ArrayBuffer): void {
    const frame = readThumbnailFrame(data);
    if (frame) this.pictures.put(frame);
  }

  private onText(text: string): void {
    try {
      this.handle(asObject(JSON.parse(text), "event"));
    } catch {
      console.warn("[hub] unreadable event");
    }
  }

  // ---- events ----
  private handle(ev: Json): void {
    switch (ev.type) {
      case "welcome": {
        need(typeof ev.protocol === "number", "protocol");
        const patch: Partial<ClientState> = {
          labName: typeof ev.lab_name === "string" ? ev.lab_name : "",
          needsSetup: ev.needs_setup === true,
          labFingerprint: typeof ev.lab_fingerprint === "string" ? ev.lab_fingerprint : "",
          hubVersion: typeof ev.version === "string" ? ev.version : "",
        };
        if (ev.protocol !== PROTOCOL) patch.error = dict().connection.protocol(ev.protocol, PROTOCOL);
        this.set(patch);
        this.resume();
        return;
      }
      case "auth":
        return this.onAuth(ev);
      case "done": {
        need(typeof ev.request_id === "string", "request_id");
        const id = ev.request_id;
        const text = typeof ev.error === "string" ? translateHubText(dict(), ev.error) : dict().connection.refused;
        const w = this.take(this.dones, id);
        if (w) {
          if (ev.ok === true) w.resolve();
          else w.reject(new Error(text));
        }
        for (const table of [this.audits, this.previews, this.results] as Table<unknown>[]) {
          this.take(table, id)?.reject(new Error(text));
        }
        return;
      }
      case "pairing": return this.set({ pairing: (ev.pairing as PairingView) ?? null });
      case "users": need(Array.isArray(ev.users), "users"); return this.set({ users: ev.users as AccountView[] });
      case "room": return this.set({ room: (ev.room as Room) ?? null });
      case "usage": return this.set({ usage: (ev.usage as UsageView) ?? null });
      case "presenting": return this.set({ presenting: (ev.presenting as PresentationView) ?? null });
      case "class": need("class" in ev, "class"); return this.set({ class: (ev.class as ClassView) ?? null });
      case "update":
        return this.set({ update: { offer: (ev.offer as UpdateOffer) ?? null, folder: typeof ev.folder === "string" ? ev.folder : null } });
      case "lab": need(typeof ev.name === "string", "name"); return this.set({ labName: ev.name });
      case "usage_preview":
        need(typeof ev.request_id === "string" && typeof ev.report === "string", "usage_preview");
        this.take(this.previews, ev.request_id)?.resolve(ev.report);
        return;
      case "audit": {
        need(typeof ev.request_id === "string" && Array.isArray(ev.entries), "audit");
        const entries = ev.entries as AuditEntry[];
        const total = typeof ev.total === "number" ? ev.total : entries.length;
        this.take(this.audits, ev.request_id)?.resolve({ entries, total });
        return;
      }
      case "command_result": {
        const r = asObject(ev.result, "result");
        need(typeof r.request_id === "string", "request_id");
        this.take(this.results, r.request_id)?.resolve(r as unknown as CommandResult);
        return;
      }
      case "signed_out":
        return this.signedOut(typeof ev.reason === "string" ? ev.reason : null);
      case "snapshot": {
        need(Array.isArray(ev.devices), "devices");
        const next = new Map<string, DeviceView>();
        for (const raw of ev.devices) {
          const d = asDevice(raw);
          next.set(d.id, d);
        }
        this.devices = next;
        this.pictures.retain((id) => next.get(id)?.presence === "online");
        this.publishDevices();
        return;
      }
      case "device": {
        const d = asDevice(ev.device);
        this.devices.set(d.id, d);
        if (d.presence !== "online") this.pictures.drop(d.id);
        this.publishDevices();
        return;
      }
      case "share": {
        const s = asObject(ev.share, "share");
        need(typeof s.id === "string", "share id");
        if (!this.ownShares.has(s.id)) return;
        this.set({ shares: { ...this.state.shares, [s.id]: s as unknown as ShareView } });
        return;
      }
      case "error":
        need(typeof ev.message === "string", "message");
        return this.set({ error: ev.message });
      default:
        return;
    }
  }

  private onAuth(ev: Json): void {
    need(typeof ev.request_id === "string", "request_id");
    const result = asObject(ev.result, "result") as unknown as AuthResult;
    const waiting = this.take(this.auths, ev.request_id);
    if (result.ok === true && result.user) {
      writeToken(result.token ?? null);
      this.set({ user: result.user, needsSetup: false, signedOutReason: null, error: null });
      if (this.watching.length > 0) this.sendJson({ type: "watch", devices: this.watching });
      if (this.live !== null) this.sendJson({ type: "live_view", device: this.live });
    } else if (waiting) {
      if (readToken() !== null) {
        writeToken(null);
        this.set({ user: null });
      }
    } else {
      writeToken(null);
      this.set({ user: null });
    }
    waiting?.resolve(result);
  }

  private take<T>(table: Table<T>, id: string): Waiting<T> | undefined {
    const w = table.get(id);
    if (!w) return undefined;
    table.delete(id);
    clearTimeout(w.timer);
    return w;
  }

  private resume(): void {
    const token = readToken();
    if (token) this.request(this.auths, (id) => ({ type: "resume", request_id: id, token })).catch(() => {});
    else this.set({ user: null });
  }

  private signedOut(reason: string | null): void {
    writeToken(null);
    this.devices.clear();
    this.pictures.clear();
    this.ownShares.clear();
    this.set({
      user: null, pairing: null, room: null, update: null, usage: null, devices: [], users: [],
      class: undefined, shares: {}, signedOutReason: reason,
    });
  }

  // ---- requests ----
  private request<T>(table: Table<T>, build: (id: string) => object): Promise<T> {
    if (!this.isOpen()) return Promise.reject(new Error(dict().connection.notConnected));
    const id = randomUuid();
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        table.delete(id);
        reject(new Error(dict().connection.noAnswer));
      }, REQUEST_TIMEOUT_MS);
      table.set(id, { resolve, reject, timer });
      this.sendJson(build(id));
    });
  }

  private done(type: string, fields: object = {}): Promise<void> {
    return this.request(this.dones, (id) => ({ type, request_id: id, ...fields }));
  }

  setup(name: string, pin: string, labName: string): Promise<AuthResult> {
    return this.request(this.auths, (id) => ({ type: "setup", request_id: id, name, pin, lab_name: labName }));
  }
  login(name: string, pin: string): Promise<AuthResult> {
    return this.request(this.auths, (id) => ({ type: "login", request_id: id, name, pin }));
  }
  setRoom(rows: number, cols: number) { return this.done("set_room", { rows, cols }); }
  setSeat(deviceId: string, seat: Seat | null) { return this.done("set_seat", { device_id: deviceId, seat }); }
  renameLab(name: string) { return this.done("rename_lab", { name }); }
  renamePc(deviceId: string, name: string) { return this.done("rename_pc", { device_id: deviceId, name }); }
  startClass(name: string) { return this.done("start_class", { name }); }
  endClass() { return this.done("end_class"); }
  control(deviceId: string | null) { return this.done("control", { device: deviceId }); }
  changePin(oldPin: string, newPin: string) { return this.done("change_pin", { old_pin: oldPin, new_pin: newPin }); }
  addUser(name: string, pin: string, role: Role) { return this.done("add_user", { name, pin, role }); }
  removeUser(name: string) { return this.done("remove_user", { name }); }
  resetPin(name: string, pin: string) { return this.done("reset_pin", { name, pin }); }
  stopPresenting() { return this.done("stop_presenting"); }
  setUsageReports(on: boolean) { return this.done("set_usage_reports", { on }); }
  openPairing() { return this.done("open_pairing"); }
  closePairing() { return this.done("close_pairing"); }
  approve(pairingId: string) { return this.done("approve_pairing", { pairing_id: pairingId }); }
  decline(pairingId: string) { return this.done("reject_pairing", { pairing_id: pairingId }); }
  unpair(deviceId: string) { return this.done("unpair", { device_id: deviceId }); }

  command(targets: string[], action: Action): Promise<CommandResult> {
    return this.request(this.results, (id) => ({ type: "command", request_id: id, targets, action }));
  }
  wake(targets: string[]): Promise<CommandResult> {
    return this.request(this.results, (id) => ({ type: "wake", request_id: id, targets }));
  }
  updatePcs(targets: string[]): Promise<CommandResult> {
    return this.request(this.results, (id) => ({ type: "update_pcs", request_id: id, targets }));
  }
  previewUsageReport(): Promise<string> {
    return this.request(this.previews, (id) => ({ type: "preview_usage_report", request_id: id }));
  }
  audit(limit = 50, offset = 0, filter: AuditFilter = {}): Promise<{ entries: AuditEntry[]; total: number }> {
    return this.request(this.audits, (id) => {
      const msg: Json = { type: "audit", request_id: id, limit, offset };
      if (filter.who) msg.who = filter.who;
      if (filter.action) msg.action = filter.action;
      return msg;
    });
  }

  // ---- messages without an answer ----
  logout(): void {
    this.sendJson({ type: "logout" });
    this.signedOut(null);
  }

  watch(ids: string[]): void {
    const next = [...new Set(ids)].sort();
    if (next.length === this.watching.length && next.every((id, i) => id === this.watching[i])) return;
    this.watching = next;
    if (this.state.user) this.sendJson({ type: "watch", devices: next });
  }

  liveView(id: string | null): void {
    if (id !== this.live && this.state.user) this.sendJson({ type: "live_view", device: id });
    this.live = id;
  }

  input(deviceId: string, events: InputEvent[]): void {
    if (events.length > 0) this.sendJson({ type: "input", device: deviceId, events });
  }

  checkUpdate(): void {
    this.sendJson({ type: "check_update", request_id: randomUuid() });
  }

  // ---- files ----
  async sendFiles(targets: string[], files: File[], onProgress: (fraction: number) => void): Promise<string> {
    const shareId = randomShareId();
    this.ownShares.add(shareId);
    await this.done("share_files", { share_id: shareId, targets, files: files.map((f) => ({ name: f.name, size: f.size })) });
    const sock = this.ws;
    const lost = () => new Error(dict().connection.lost);
    const gone = () => !sock || sock !== this.ws || sock.readyState !== WebSocket.OPEN;
    const sum = files.reduce((n, f) => n + f.size, 0);
    const total = sum === 0 ? 1 : sum;
    let sent = 0;
    for (let index = 0; index < files.length; index++) {
      const file = files[index];
      for (let offset = 0; offset < file.size; offset += UPLOAD_SLICE) {
        while (sock && sock.readyState === WebSocket.OPEN && sock.bufferedAmount > UPLOAD_HIGH_WATER) await pause();
        if (gone()) throw lost();
        const slice = new Uint8Array(await file.slice(offset, offset + UPLOAD_SLICE).arrayBuffer());
        if (gone()) throw lost();
        sock!.send(buildUploadFrame(shareId, index, slice));
        sent += slice.length;
        onProgress(sent / total);
      }
    }
    while (sock && sock.readyState === WebSocket.OPEN && sock.bufferedAmount > 0) await pause();
    if (!sock || sock !== this.ws) throw lost();
    onProgress(1);
    return shareId;
  }
}

function pause(): Promise<void> {
  return new Promise((r) => setTimeout(r, UPLOAD_POLL_MS));
}
