// A stand-in for the hub's console endpoint, speaking the console protocol, for
// what the real hub cannot produce on demand: pictures sent at will and PCs in
// any state. PCs are added through its methods.
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { WebSocketServer } from "ws";
import { makePng } from "./picture.mjs";

const ORIGINS = new Set(["http://127.0.0.1:5173", "http://localhost:5173"]);
const PNG = makePng(160, 100);

function checkAccount(name, pin) {
  const n = name.trim();
  if ([...n].length < 1 || [...n].length > 40) return "Enter a name of up to 40 characters.";
  const chars = [...pin];
  if (chars.length < 6) return "Use a PIN or password of at least 6 characters.";
  if (chars.length > 64) return "Use at most 64 characters.";
  if (chars.every((c) => c === chars[0]) || ["123456", "654321", "000000"].includes(pin)) return "That PIN is too easy to guess.";
  return null;
}

export function thumbnailFrame(id, picture = PNG) {
  const idBytes = Buffer.from(id, "utf8");
  const head = Buffer.alloc(3 + idBytes.length + 13);
  head[0] = 84;
  head[1] = 1;
  head[2] = idBytes.length;
  idBytes.copy(head, 3);
  const at = 3 + idBytes.length;
  head.writeBigUInt64BE(BigInt(Date.now()), at);
  head.writeUInt16BE(480, at + 8);
  head.writeUInt16BE(300, at + 10);
  head[at + 12] = 3;
  return Buffer.concat([head, picture]);
}

export class FakeHub {
  constructor({ labName = "", fingerprint = "3f2a 9c41 0b7e 55d2 e8a1 7c03 94fe 1b6d" } = {}) {
    this.labName = labName;
    this.fingerprint = fingerprint;
    this.users = new Map(); // name -> {pin, role}
    this.sessions = new Map(); // token -> name
    this.devices = new Map();
    this.room = { rows: 2, cols: 3, seats: [] };
    this.consoles = new Set();
    this.received = [];
  }

  async start(port = 0) {
    this.http = createServer((_req, res) => {
      res.writeHead(404);
      res.end();
    });
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 1_638_400 });
    this.http.on("upgrade", (req, socket, head) => {
      const origin = req.headers.origin;
      if (req.url !== "/console" || (origin && !ORIGINS.has(origin))) {
        socket.end("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws));
    });
    await new Promise((resolve) => this.http.listen(port, "127.0.0.1", resolve));
    this.port = this.http.address().port;
    this.url = `ws://127.0.0.1:${this.port}/console`;
    return this;
  }

  async stop() {
    for (const c of this.consoles) c.ws.terminate();
    this.consoles.clear();
    await new Promise((resolve) => this.wss.close(() => resolve()));
    await new Promise((resolve) => this.http.close(() => resolve()));
  }

  // ---- PCs ----
  addPc(id, extra = {}) {
    const d = {
      id, hostname: id, name: null, os: "Linux", agent_version: "0.1.10", presence: "online", user: null, app: null,
      locked: false, hand: null, cpu_percent: 3, mem_used_mb: 900, mem_total_mb: 4000, student_app: true,
      last_seen: Date.now(), hardware: null, power: null, internet_off: false, blocked: [], can_control: false,
      controlled_by: null, user_admin: false, ...extra,
    };
    this.devices.set(id, d);
    this.broadcast({ type: "device", device: d });
    return d;
  }

  sendThumbnails() {
    for (const c of this.consoles) {
      if (!c.user) continue;
      for (const id of c.watching) if (this.devices.get(id)?.presence === "online") c.ws.send(thumbnailFrame(id));
    }
  }

  // ---- plumbing ----
  accept(ws) {
    const c = { ws, user: null, token: null, watching: new Set() };
    this.consoles.add(c);
    ws.on("close", () => this.consoles.delete(c));
    ws.on("message", (data, binary) => {
      if (binary) return;
      let msg;
      try {
        msg = JSON.parse(String(data));
      } catch {
        return;
      }
      this.received.push(msg);
      this.handle(c, msg);
    });
    this.send(c, {
      type: "welcome", protocol: 1, lab_name: this.labName, needs_setup: this.users.size === 0,
      lab_fingerprint: this.fingerprint, version: "0.1.10",
    });
  }

  send(c, event) {
    if (c.ws.readyState === 1) c.ws.send(JSON.stringify(event));
  }

  broadcast(event) {
    for (const c of this.consoles) if (c.user) this.send(c, event);
  }

  snapshot() {
    return { type: "snapshot", devices: [...this.devices.values()] };
  }

  signIn(c, name) {
    const token = c.token && this.sessions.get(c.token) === name ? c.token : randomBytes(32).toString("hex");
    this.sessions.set(token, name);
    c.token = token;
    c.user = { name, role: this.users.get(name).role };
    return c.user;
  }

  auth(c, id, result) {
    this.send(c, { type: "auth", request_id: id, result: { error: null, user: null, token: null, ...result } });
    if (!result.ok) return;
    this.send(c, this.snapshot());
    this.send(c, { type: "room", room: this.room });
    this.send(c, { type: "presenting", presenting: null });
    this.send(c, { type: "class", class: null });
    if (c.user.role === "admin") {
      this.send(c, { type: "pairing", pairing: { code: null, expires_at: null, failures: 0, waiting: [] } });
      this.send(c, { type: "users", users: [...this.users].map(([name, u]) => ({ name, role: u.role, created: 0, last_login: null })) });
      this.send(c, { type: "update", request_id: null, offer: null, folder: null });
      this.send(c, { type: "usage", usage: { on: true, sends: false, last_sent: null, last_error: null } });
    }
  }

  done(c, id, error = null) {
    this.send(c, { type: "done", request_id: id, ok: error === null, error });
  }

  handle(c, m) {
    const id = m.request_id;
    switch (m.type) {
      case "hello":
        if (m.protocol !== 1) this.send(c, { type: "error", message: "protocol not supported" });
        return;
      case "setup": {
        if (this.users.size > 0) return this.auth(c, id, { ok: false, error: "This lab is already set up. Log in instead." });
        const bad = checkAccount(m.name, m.pin);
        if (bad) return this.auth(c, id, { ok: false, error: bad });
        const lab = String(m.lab_name ?? "").trim();
        if ([...lab].length > 60) return this.auth(c, id, { ok: false, error: "Enter a lab name of up to 60 characters." });
        const name = m.name.trim();
        this.users.set(name, { pin: m.pin, role: "admin" });
        if (lab) {
          this.labName = lab;
          for (const other of this.consoles) this.send(other, { type: "lab", name: lab });
        }
        const user = this.signIn(c, name);
        return this.auth(c, id, { ok: true, user, token: c.token });
      }
      case "login": {
        const name = String(m.name ?? "").trim();
        const u = this.users.get(name);
        if (!u || u.pin !== m.pin) return this.auth(c, id, { ok: false, error: "Name or PIN is not right." });
        const user = this.signIn(c, name);
        return this.auth(c, id, { ok: true, user, token: c.token });
      }
      case "resume": {
        const name = this.sessions.get(m.token);
        if (!name) return this.auth(c, id, { ok: false, error: "Your session ended. Log in again." });
        c.token = m.token;
        const user = this.signIn(c, name);
        return this.auth(c, id, { ok: true, user, token: m.token });
      }
      case "logout":
        if (c.token) this.sessions.delete(c.token);
        c.user = null;
        c.token = null;
        return;
    }
    if (!c.user) {
      this.send(c, { type: "error", message: "Log in first." });
      return;
    }
    switch (m.type) {
      case "watch": {
        const next = new Set(m.devices);
        for (const d of next) if (!c.watching.has(d) && this.devices.get(d)?.presence === "online") c.ws.send(thumbnailFrame(d));
        c.watching = next;
        return;
      }
      default:
        if (id) this.done(c, id, "Only lab admins can do this.");
    }
  }
}
