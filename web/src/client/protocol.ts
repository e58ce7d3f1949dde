// The console protocol's messages as this page sends and receives them. What
// the hub sends is described once, as shapes that the boundary checks
// (hubEvents.ts); the types the screens use are read off those shapes.
import * as v from "valibot";

export const PROTOCOL = 1;

// ---- values ----
const text = v.string();
const flag = v.boolean();
const unsigned = (max: number) => v.pipe(v.number(), v.integer(), v.minValue(0), v.maxValue(max));
export const u8 = unsigned(255);
export const u16 = unsigned(65_535);
export const u32 = unsigned(4_294_967_295);
// Numbers above 2^53 lose digits in JSON.parse but stay whole; anything up to 2^64 passes.
export const u64 = unsigned(18_446_744_073_709_551_615);
// Absent or null: none, which the page always holds as null.
export const maybe = <S extends v.GenericSchema>(schema: S) => v.nullish(schema, null);

// ---- text enumerations ----
export const role = v.picklist(["admin", "teacher"]);
export const presence = v.picklist(["online", "offline", "missing"]);
export const powerAction = v.picklist(["shutdown", "restart", "log_out"]);
export const presentMode = v.picklist(["full_screen", "window"]);
export const fileStatus = v.picklist(["sending", "waiting", "delivered", "failed"]);

export type Role = v.InferOutput<typeof role>;
export type Presence = v.InferOutput<typeof presence>;
export type PowerAction = v.InferOutput<typeof powerAction>;
export type PresentMode = v.InferOutput<typeof presentMode>;
export type FileStatus = v.InferOutput<typeof fileStatus>;

// ---- views ----
export const hardware = v.object({ maker: text, model: text, serial: maybe(text) });
export const handRaise = v.object({ note: maybe(text), since: u64 });
export const powerPending = v.object({ op: powerAction, at: u64 });

export const deviceView = v.object({
  id: text,
  hostname: text,
  name: maybe(text),
  os: text,
  agent_version: text,
  presence,
  user: maybe(text),
  app: maybe(text),
  locked: flag,
  hand: maybe(handRaise),
  // null: a load that is not a number (the hub cannot write one otherwise)
  cpu_percent: v.nullable(v.number()),
  mem_used_mb: u32,
  mem_total_mb: u32,
  student_app: flag,
  last_seen: u64,
  hardware: maybe(hardware),
  power: maybe(powerPending),
  // Added after the first hubs shipped: missing takes the default, null fails.
  internet_off: v.optional(flag, false),
  blocked: v.optional(v.array(text), () => []),
  can_control: v.optional(flag, false),
  controlled_by: maybe(text),
  user_admin: v.optional(flag, false),
});

export const userView = v.object({ name: text, role });
export const authResult = v.object({ ok: flag, error: maybe(text), user: maybe(userView), token: maybe(text) });
export const accountView = v.object({ name: text, role, created: u64, last_login: maybe(u64) });
export const auditEntry = v.object({
  id: u64, at: u64, actor: text, action: text, targets: text, sent: u32, ok: u32, detail: maybe(text),
});
export const pairingRequestView = v.object({
  id: text, hostname: text, os: text, mac: maybe(text), hardware: maybe(hardware), asked_at: u64,
});
export const pairingView = v.object({
  code: maybe(text), expires_at: maybe(u64), failures: u32, waiting: v.array(pairingRequestView),
});
export const seat = v.object({ row: u8, col: u8 });
export const placement = v.object({ device_id: text, seat });
export const room = v.object({ rows: u8, cols: u8, seats: v.array(placement) });
export const classView = v.object({ name: text, by: text, since: u64 });
export const presentationView = v.object({ by: text, mode: presentMode, targets: v.array(text), since: u64 });
export const fileOffer = v.object({ name: text, size: u64 });
export const shareTarget = v.object({ device_id: text, status: fileStatus, error: maybe(text) });
export const shareView = v.object({
  id: text, by: text, at: u64, files: v.array(fileOffer), targets: v.array(shareTarget), uploaded: flag, done: flag,
});
export const updateOffer = v.object({ version: text, size: u64, talvek: flag });
export const usageView = v.object({ on: flag, sends: flag, last_sent: maybe(u64), last_error: maybe(text) });
export const commandFailure = v.object({ device_id: text, error: text });
export const commandResult = v.object({
  request_id: text, action: text, sent: u32, ok: u32, failed: v.array(commandFailure),
});

export type Hardware = v.InferOutput<typeof hardware>;
export type HandRaise = v.InferOutput<typeof handRaise>;
export type PowerPending = v.InferOutput<typeof powerPending>;
export type DeviceView = v.InferOutput<typeof deviceView>;
export type UserView = v.InferOutput<typeof userView>;
export type AuthResult = v.InferOutput<typeof authResult>;
export type AccountView = v.InferOutput<typeof accountView>;
export type AuditEntry = v.InferOutput<typeof auditEntry>;
export type PairingRequestView = v.InferOutput<typeof pairingRequestView>;
export type PairingView = v.InferOutput<typeof pairingView>;
export type Seat = v.InferOutput<typeof seat>;
export type Placement = v.InferOutput<typeof placement>;
export type Room = v.InferOutput<typeof room>;
export type ClassView = v.InferOutput<typeof classView>;
export type PresentationView = v.InferOutput<typeof presentationView>;
export type FileOffer = v.InferOutput<typeof fileOffer>;
export type ShareTarget = v.InferOutput<typeof shareTarget>;
export type ShareView = v.InferOutput<typeof shareView>;
export type UpdateOffer = v.InferOutput<typeof updateOffer>;
export type UsageView = v.InferOutput<typeof usageView>;
export type CommandFailure = v.InferOutput<typeof commandFailure>;
export type CommandResult = v.InferOutput<typeof commandResult>;

// ---- what the page sends ----
export type Action =
  | { kind: "lock"; message: string | null; blank: boolean }
  | { kind: "unlock" }
  | { kind: "message"; text: string }
  | { kind: "open_url"; url: string }
  | { kind: "power"; op: PowerAction }
  | { kind: "cancel_power" }
  | { kind: "lower_hand" }
  | { kind: "internet"; on: boolean }
  | { kind: "block_sites"; sites: string[] };

export type InputEvent =
  | { kind: "move"; x: number; y: number }
  | { kind: "button"; button: "left" | "middle" | "right"; down: boolean }
  | { kind: "wheel"; dx: number; dy: number }
  | { kind: "key"; code: string; down: boolean };

export interface AuditFilter { who?: string; action?: string }
