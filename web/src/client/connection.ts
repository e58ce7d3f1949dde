// The page's one connection to the hub: opening it, the hello, coming back
// after a close with a growing delay, and requests with their time limit.
import { PROTOCOL } from "./protocol";
import { randomUuid } from "./random";
import { WaitingRequests, type Answer, type Answers } from "./requests";
import { dict } from "../i18n/language";

export type Connection = "connecting" | "open" | "closed";

export const DEFAULT_HUB_URL = "ws://127.0.0.1:7400/console";
export const REQUEST_TIMEOUT_MS = 15_000;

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

// What the connection tells its owner.
export interface ConnectionHooks {
  status(connection: Connection, error?: string | null): void;
  text(frame: string): void;
  binary(frame: ArrayBuffer): void;
  // After a close with this code: connect again at once, without showing it?
  comeBackQuietly(code: number): boolean;
}

export class HubConnection {
  readonly waiting = new WaitingRequests();
  private ws: WebSocket | null = null;
  private attempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(readonly url: string, private readonly hooks: ConnectionHooks) {}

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

  // The socket in use now; an upload compares it with the one it started on.
  socket(): WebSocket | null {
    return this.ws;
  }

  isOpen(): boolean {
    return !!this.ws && this.ws.readyState === WebSocket.OPEN;
  }

  // Sends while the socket is open; otherwise the message is dropped.
  send(msg: object): boolean {
    if (!this.ws || !this.isOpen()) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  request<A extends Answer>(answer: A, build: (id: string) => object): Promise<Answers[A]> {
    if (!this.isOpen()) return Promise.reject(new Error(dict().connection.notConnected));
    const id = randomUuid();
    return new Promise<Answers[A]>((resolve, reject) => {
      // The text is taken when the limit runs out, in the language of that moment.
      const timer = setTimeout(() => this.waiting.expire(id, new Error(dict().connection.noAnswer)), REQUEST_TIMEOUT_MS);
      this.waiting.add(id, answer, resolve, reject, timer);
      this.send(build(id));
    });
  }

  private connect(quiet: boolean): void {
    if (this.stopped) return;
    if (!quiet) this.hooks.status("connecting");
    let ws: WebSocket;
    try {
      ws = new WebSocket(this.url);
      ws.binaryType = "arraybuffer";
    } catch (e) {
      this.hooks.status("closed", e instanceof Error ? e.message : String(e));
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (ws !== this.ws) return;
      this.attempt = 0;
      this.send({ type: "hello", protocol: PROTOCOL });
      this.hooks.status("open", null);
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (ws !== this.ws) return;
      if (typeof ev.data === "string") this.hooks.text(ev.data);
      else if (ev.data instanceof ArrayBuffer) this.hooks.binary(ev.data);
    };
    ws.onclose = (ev: CloseEvent) => this.onClose(ws, ev.code);
  }

  private onClose(ws: WebSocket, code: number): void {
    if (ws !== this.ws) return;
    this.ws = null;
    this.waiting.rejectAll(new Error(dict().connection.lost));
    if (this.hooks.comeBackQuietly(code)) {
      this.connect(true);
      return;
    }
    this.hooks.status("closed");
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
}
