import type { DeviceView } from "../../client/protocol";
import { pcName, shownName } from "../../client/deviceOrder";
import type { Dictionary } from "../../i18n/dictionary";

export type Filter = "online" | "hands" | "locked" | "offline";

export interface ProblemMark {
  action: string;
  key: string;
  reason: string;
  at: number;
}

export const PROBLEM_LIFETIME_MS = 120_000;
export const CLOCK_FAST_MS = 1_000;
export const CLOCK_SLOW_MS = 15_000;

const isOnline = (d: DeviceView) => d.presence === "online";

export function passesFilter(d: DeviceView, filter: Filter | null): boolean {
  switch (filter) {
    case null: return true;
    case "online": return isOnline(d);
    case "hands": return isOnline(d) && !!d.hand;
    case "locked": return isOnline(d) && d.locked;
    case "offline": return !isOnline(d);
  }
}

export function matchesQuery(d: DeviceView, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [d.name, d.user, d.hostname, d.app].some((t) => !!t && t.toLowerCase().includes(q));
}

export interface Counts { online: number; hands: number; locked: number; offline: number }

export function countDevices(devices: DeviceView[]): Counts {
  const online = devices.filter(isOnline);
  return {
    online: online.length,
    hands: online.filter((d) => !!d.hand).length,
    locked: online.filter((d) => d.locked).length,
    offline: devices.length - online.length,
  };
}

export function visibleChips(counts: Counts, filter: Filter | null): Filter[] {
  return (["online", "hands", "locked", "offline"] as Filter[]).filter(
    (f) => f === "online" || counts[f] > 0 || f === filter,
  );
}

export interface Targets { targets: string[]; selectedCount: number; label: string }

// The selected PCs that are online when the selection names any existing PC, else all online PCs.
export function targetsOf(devices: DeviceView[], selection: ReadonlySet<string>, d: Dictionary): Targets {
  const selected = devices.filter((x) => selection.has(x.id));
  if (selected.length > 0) {
    return {
      targets: selected.filter(isOnline).map((x) => x.id),
      selectedCount: selected.length,
      label: d.lab.selected(selected.length),
    };
  }
  const online = devices.filter(isOnline);
  return { targets: online.map((x) => x.id), selectedCount: 0, label: d.lab.allOnline(online.length) };
}

export type AppKind = "other" | "typing" | "video" | "document" | "web";

export function appKind(app: string | null): AppKind {
  const a = (app ?? "").toLowerCase();
  if (!a) return "other";
  if (a.includes("typing")) return "typing";
  if (["youtube", "video", "vlc"].some((w) => a.includes(w))) return "video";
  if (["writer", "docs", "calc", "impress"].some((w) => a.includes(w))) return "document";
  if (["firefox", "chrom", "browser", "web"].some((w) => a.includes(w))) return "web";
  return "other";
}

export const TYPING_PLACES = ["ភ្នំពេញ", "កណ្ដាល", "តាកែវ", "កំពត", "សៀមរាប", "បាត់ដំបង", "កោះកុង", "ព្រៃវែង"];

export function placeIndex(id: string): number {
  let h = 0;
  for (const ch of id) h = (Math.imul(h, 31) + ch.codePointAt(0)!) | 0;
  return Math.abs(h) % 8;
}

export function handBadge(d: Dictionary, since: number, now: number): string {
  const minutes = Math.floor((now - since) / 60_000);
  return minutes < 1 ? d.tile.hand : d.tile.handFor(minutes);
}

export function busyLabel(d: Dictionary, device: DeviceView, running: string | undefined, now: number): string | null {
  if (running) return running;
  if (isOnline(device) && device.power) {
    const seconds = Math.max(0, Math.ceil((device.power.at - now) / 1000));
    return d.tile.power[device.power.op](seconds);
  }
  return null;
}

// A problem mark lives 120 s, or less when the PC's state has already come right.
export function problemShown(mark: ProblemMark | undefined, device: DeviceView, now: number): boolean {
  if (!mark || now - mark.at >= PROBLEM_LIFETIME_MS) return false;
  switch (mark.key) {
    case "lock":
    case "blank": return !device.locked;
    case "unlock": return device.locked;
    case "wake": return !isOnline(device);
    case "internet_off": return !device.internet_off;
    case "internet_on": return device.internet_off;
    default: return true;
  }
}

export function problemLabel(d: Dictionary, key: string): string {
  return d.problem[key] ?? d.problem.other;
}

export function notReady(device: DeviceView): boolean {
  return isOnline(device) && !!device.user && !device.student_app;
}

export function stateWord(d: Dictionary, device: DeviceView): string {
  if (device.presence === "missing") return d.tile.missing;
  if (device.presence === "offline") return d.tile.offline;
  return device.locked ? d.tile.locked : d.tile.online;
}

export function detailLine(d: Dictionary, device: DeviceView): string {
  if (device.presence === "missing") return d.tile.picture.missing;
  if (device.presence === "offline") return d.tile.picture.offline;
  const parts: string[] = [];
  if (device.internet_off) parts.push(d.tile.noInternet);
  if (device.blocked.length > 0) parts.push(d.tile.blocked(device.blocked.length));
  const who = [device.name ? device.user : null, device.app].filter((x): x is string => !!x).join(" · ");
  if (who) parts.push(who);
  else if (!device.user) parts.push(d.tile.nobody);
  return parts.join(" · ");
}

export function hoverText(device: DeviceView): string {
  const first = device.name ? `${device.name} (${device.hostname})` : device.hostname;
  const parts = [first];
  if (device.user) parts.push(device.user);
  if (isOnline(device) && device.app) parts.push(device.app);
  return parts.join(" · ");
}

export function accessibleLabel(
  d: Dictionary, device: DeviceView, busy: string | null, problem: string | null,
): string {
  const parts = [shownName(device), detailLine(d, device), stateWord(d, device)];
  if (isOnline(device) && device.hand) parts.push(d.tile.handRaised);
  if (!problem && notReady(device)) parts.push(d.tile.noStudentApp);
  if (busy) parts.push(busy);
  if (problem) parts.push(problem);
  return parts.join(", ");
}

export function clockPeriod(devices: DeviceView[]): number {
  return devices.some((x) => isOnline(x) && x.power) ? CLOCK_FAST_MS : CLOCK_SLOW_MS;
}

// "{id}:{since}" for every raised hand of an online PC.
export function raisedHands(devices: DeviceView[]): Set<string> {
  const out = new Set<string>();
  for (const x of devices) if (isOnline(x) && x.hand) out.add(`${x.id}:${x.hand.since}`);
  return out;
}

// One chime when a change adds at least one hand; the first list after load never chimes.
export function shouldChime(previous: Set<string> | null, next: Set<string>, signedIn: boolean): boolean {
  if (!previous || !signedIn) return false;
  for (const k of next) if (!previous.has(k)) return true;
  return false;
}

export { pcName, shownName };
