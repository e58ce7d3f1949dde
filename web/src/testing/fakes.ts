// Test doubles of the page's platform: a scripted WebSocket, observers and storage.
import * as v from "valibot";
import { vi } from "vitest";
import { deviceView, type DeviceView } from "../client/protocol";

type Handler<E> = ((ev: E) => void) | null;

export class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static all: FakeSocket[] = [];
  readonly CONNECTING = 0;
  readonly OPEN = 1;
  readonly CLOSING = 2;
  readonly CLOSED = 3;

  url: string;
  readyState = 0;
  bufferedAmount = 0;
  binaryType = "blob";
  sent: Array<string | Uint8Array> = [];
  onopen: Handler<Event> = null;
  onmessage: Handler<{ data: unknown }> = null;
  onclose: Handler<{ code: number }> = null;
  onerror: Handler<Event> = null;

  constructor(url: string) {
    this.url = url;
    FakeSocket.all.push(this);
  }

  static latest(): FakeSocket {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }

  send(data: string | Uint8Array): void {
    if (this.readyState !== 1) throw new Error("socket not open");
    this.sent.push(typeof data === "string" ? data : new Uint8Array(data));
  }

  close(): void {
    this.readyState = 3;
  }

  // ---- driven by the test ----
  open(): void {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }

  receive(event: object | string): void {
    this.onmessage?.({ data: typeof event === "string" ? event : JSON.stringify(event) });
  }

  receiveBinary(bytes: Uint8Array): void {
    this.onmessage?.({ data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) });
  }

  serverClose(code = 1006): void {
    this.readyState = 3;
    this.onclose?.({ code });
  }

  texts(): Array<Record<string, unknown>> {
    return this.sent.filter((s): s is string => typeof s === "string").map((s) => JSON.parse(s));
  }

  binaries(): Uint8Array[] {
    return this.sent.filter((s): s is Uint8Array => typeof s !== "string");
  }

  lastOfType(type: string): Record<string, unknown> | undefined {
    return this.texts().filter((m) => m.type === type).pop();
  }
}

export function installFakeSocket(): void {
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
}

// IntersectionObserver whose intersections the test decides.
export class FakeIntersectionObserver {
  static instances: FakeIntersectionObserver[] = [];
  targets = new Set<Element>();
  constructor(private callback: IntersectionObserverCallback, public options?: IntersectionObserverInit) {
    FakeIntersectionObserver.instances.push(this);
  }
  observe(el: Element) { this.targets.add(el); }
  unobserve(el: Element) { this.targets.delete(el); }
  disconnect() { this.targets.clear(); }
  takeRecords() { return []; }
  show(predicate: (el: Element) => boolean) {
    const entries = [...this.targets].map((target) => ({ target, isIntersecting: predicate(target) }) as IntersectionObserverEntry);
    this.callback(entries, this as unknown as IntersectionObserver);
  }
}

export function fakeMatchMedia(initial: boolean) {
  const listeners = new Set<() => void>();
  const mql = {
    matches: initial,
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  return {
    matchMedia: () => mql,
    set(dark: boolean) {
      mql.matches = dark;
      for (const l of listeners) l();
    },
  };
}

export class ThrowingStorage {
  get length(): number { throw new Error("denied"); }
  key(): string | null { throw new Error("denied"); }
  getItem(): string | null { throw new Error("denied"); }
  setItem(): void { throw new Error("denied"); }
  removeItem(): void { throw new Error("denied"); }
  clear(): void { throw new Error("denied"); }
}

export class FakeAudioContext {
  static created = 0;
  static tones: Array<{ frequency: number; start: number; stop: number }> = [];
  currentTime = 5;
  destination = {};
  constructor() { FakeAudioContext.created += 1; }
  resume() { return Promise.resolve(); }
  createGain() {
    return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} };
  }
  createOscillator() {
    const node = {
      type: "",
      frequency: { value: 0 },
      startAt: 0,
      connect() {},
      start(t: number) { node.startAt = t; },
      stop(t: number) { FakeAudioContext.tones.push({ frequency: node.frequency.value, start: node.startAt, stop: t }); },
    };
    return node;
  }
}

// A PC's view as a hub writes it, members changed or added by `extra`, unchecked.
export function rawDevice(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id, hostname: id, name: null, os: "Linux", agent_version: "1.0", presence: "online", user: null, app: null,
    locked: false, hand: null, cpu_percent: 1, mem_used_mb: 1, mem_total_mb: 2, student_app: true, last_seen: 0,
    hardware: null, power: null, internet_off: false, blocked: [], can_control: false, controlled_by: null,
    user_admin: false, ...extra,
  };
}

// The same read through the page's own check, so a fake is always a view the
// hub could have sent.
export function device(id: string, extra: Partial<DeviceView> = {}): DeviceView {
  return v.parse(deviceView, rawDevice(id, extra));
}
