// The console protocol's messages as this page sends and receives them.

export const PROTOCOL = 1;

export type Role = "admin" | "teacher";
export type Presence = "online" | "offline" | "missing";
export type PowerAction = "shutdown" | "restart" | "log_out";
export type PresentMode = "full_screen" | "window";
export type FileStatus = "sending" | "waiting" | "delivered" | "failed";

export interface Hardware { maker: string; model: string; serial?: string | null }
export interface HandRaise { note: string | null; since: number }
export interface PowerPending { op: PowerAction; at: number }

export interface DeviceView {
  id: string;
  hostname: string;
  name: string | null;
  os: string;
  agent_version: string;
  presence: Presence;
  user: string | null;
  app: string | null;
  locked: boolean;
  hand: HandRaise | null;
  cpu_percent: number | null;
  mem_used_mb: number;
  mem_total_mb: number;
  student_app: boolean;
  last_seen: number;
  hardware: Hardware | null;
  power: PowerPending | null;
  internet_off: boolean;
  blocked: string[];
  can_control: boolean;
  controlled_by: string | null;
  user_admin: boolean;
}

export interface UserView { name: string; role: Role }
export interface AuthResult { ok: boolean; error: string | null; user: UserView | null; token: string | null }
export interface AccountView { name: string; role: Role; created: number; last_login: number | null }
export interface AuditEntry { id: number; at: number; actor: string; action: string; targets: string; sent: number; ok: number; detail: string | null }
export interface PairingRequestView { id: string; hostname: string; os: string; mac: string | null; hardware: Hardware | null; asked_at: number }
export interface PairingView { code: string | null; expires_at: number | null; failures: number; waiting: PairingRequestView[] }
export interface Seat { row: number; col: number }
export interface Placement { device_id: string; seat: Seat }
export interface Room { rows: number; cols: number; seats: Placement[] }
export interface ClassView { name: string; by: string; since: number }
export interface PresentationView { by: string; mode: PresentMode; targets: string[]; since: number }
export interface FileOffer { name: string; size: number }
export interface ShareTarget { device_id: string; status: FileStatus; error: string | null }
export interface ShareView { id: string; by: string; at: number; files: FileOffer[]; targets: ShareTarget[]; uploaded: boolean; done: boolean }
export interface UpdateOffer { version: string; size: number; talvek: boolean }
export interface UsageView { on: boolean; sends: boolean; last_sent: number | null; last_error: string | null }
export interface CommandFailure { device_id: string; error: string }
export interface CommandResult { request_id: string; action: string; sent: number; ok: number; failed: CommandFailure[] }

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
