// One event of each type as the hub writes it: every member, nulls written out.
import type { EventType } from "../client/hubEvents";
import { rawDevice } from "./fakes";

const hardware = { maker: "Dell", model: "OptiPlex 7010", serial: "X1" };

export const GOOD: Record<EventType, Record<string, unknown>> = {
  welcome: { type: "welcome", protocol: 1, lab_name: "Lab 1", needs_setup: false, lab_fingerprint: "ab12 cd34", version: "0.1.10" },
  auth: { type: "auth", request_id: "r1", result: { ok: true, error: null, user: { name: "Ann", role: "admin" }, token: "t".repeat(64) } },
  signed_out: { type: "signed_out", reason: "Your session ended. Log in again." },
  done: { type: "done", request_id: "r1", ok: true, error: null },
  pairing: {
    type: "pairing",
    pairing: {
      code: "246802", expires_at: 1_700_000_000_000, failures: 1,
      waiting: [{ id: "6f1c", hostname: "pc-1", os: "Linux", mac: "aa:bb:cc:dd:ee:ff", hardware, asked_at: 5 }],
    },
  },
  users: { type: "users", users: [{ name: "Ann", role: "admin", created: 1, last_login: 2 }, { name: "Bo", role: "teacher", created: 1, last_login: null }] },
  lab: { type: "lab", name: "Lab 2" },
  room: { type: "room", room: { rows: 5, cols: 6, seats: [{ device_id: "pc-1", seat: { row: 0, col: 2 } }] } },
  update: { type: "update", request_id: null, offer: { version: "1.2.0", size: 1_000_000, talvek: true }, folder: "/var/lib/kiv/updates" },
  usage: { type: "usage", usage: { on: true, sends: true, last_sent: 1_700_000_000_000, last_error: null } },
  usage_preview: { type: "usage_preview", request_id: "r1", report: "{\n  \"pcs\": 3\n}" },
  snapshot: { type: "snapshot", devices: [rawDevice("pc-1"), rawDevice("pc-2", { presence: "offline", hardware })] },
  device: { type: "device", device: rawDevice("pc-1", { hand: { note: "help", since: 3 }, power: { op: "restart", at: 9 }, blocked: ["x.com"] }) },
  command_result: { type: "command_result", result: { request_id: "r1", action: "lock", sent: 2, ok: 1, failed: [{ device_id: "pc-2", error: "PC did not answer" }] } },
  presenting: { type: "presenting", presenting: { by: "Ann", mode: "full_screen", targets: [], since: 4 } },
  audit: {
    type: "audit", request_id: "r1", total: 40,
    entries: [{ id: 7, at: 1, actor: "Ann (admin)", action: "lock", targets: "pc-1", sent: 1, ok: 1, detail: null }],
  },
  share: {
    type: "share",
    share: {
      id: "0".repeat(32), by: "Ann", at: 1, files: [{ name: "a.pdf", size: 0 }],
      targets: [{ device_id: "pc-1", status: "delivered", error: null }, { device_id: "pc-2", status: "failed", error: "No room" }],
      uploaded: true, done: true,
    },
  },
  class: { type: "class", class: { name: "Maths", by: "Ann", since: 1 } },
  error: { type: "error", message: "Log in first." },
};
