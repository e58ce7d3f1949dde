import type { DeviceView } from "../../../client/protocol";
import { pcName } from "../../../client/deviceOrder";
import type { Dictionary } from "../../../i18n/dictionary";

export type BarForm = "lockWithMessage" | "message" | "website" | "sendFiles" | "blockSites" | "restart" | "shutdown" | "logOut";

export type MenuEntryId =
  | "view" | "info" | "rename"
  | "lock" | "unlock" | "lockWithMessage" | "blank" | "message" | "website" | "sendFiles" | "internetOn" | "internetOff" | "blockSites"
  | "lowerHand"
  | "wake" | "restart" | "shutdown" | "logOut" | "cancelPower"
  | "remove";

export interface MenuEntry { id: MenuEntryId; enabled: boolean }

const BAR_FORMS: ReadonlySet<string> = new Set<BarForm>([
  "lockWithMessage", "message", "website", "sendFiles", "blockSites", "restart", "shutdown", "logOut",
]);

export function isBarForm(id: MenuEntryId): id is BarForm {
  return BAR_FORMS.has(id);
}

// Entries that open a form or dialog; they open once the menu has closed.
export function opensForm(id: MenuEntryId): boolean {
  return isBarForm(id) || id === "info" || id === "rename" || id === "remove";
}

// Entries that act only on online PCs: disabled while none of the selected PCs is online.
const NEEDS_ONLINE: ReadonlySet<MenuEntryId> = new Set<MenuEntryId>([
  "view", "lock", "unlock", "lockWithMessage", "blank", "message", "website", "sendFiles", "internetOn", "internetOff", "blockSites",
  "restart", "shutdown", "logOut",
]);

const isOnline = (x: DeviceView) => x.presence === "online";

// The PC menu for the selected PCs, in its groups. Disconnected, only Get Info can be chosen.
export function menuGroups(selected: DeviceView[], connected: boolean, admin: boolean): MenuEntry[][] {
  const online = selected.filter(isOnline);
  const single = selected.length === 1 ? selected[0] : null;
  const offline = selected.length - online.length;
  const entry = (id: MenuEntryId): MenuEntry => ({
    id,
    enabled: id === "info" || (connected && (!NEEDS_ONLINE.has(id) || online.length > 0)),
  });

  const first: MenuEntryId[] = [];
  if (single && isOnline(single)) first.push("view");
  if (single) first.push("info");
  if (single && admin) first.push("rename");

  const allLocked = online.length > 0 && online.every((x) => x.locked);
  const allOff = online.length > 0 && online.every((x) => x.internet_off);
  const second: MenuEntryId[] = [
    allLocked ? "unlock" : "lock", "lockWithMessage", "blank", "message", "website", "sendFiles",
    allOff ? "internetOn" : "internetOff", "blockSites",
  ];
  if (online.some((x) => !!x.hand)) second.push("lowerHand");

  const third: MenuEntryId[] = [];
  if (offline > 0) third.push("wake");
  third.push("restart", "shutdown", "logOut");
  if (online.some((x) => !!x.power)) third.push("cancelPower");

  const groups = [first, second, third];
  if (admin) groups.push(["remove"]);
  return groups.filter((g) => g.length > 0).map((g) => g.map(entry));
}

// The menu's heading and the name in its accessible label: the one PC's name, else the count.
export function menuHeading(d: Dictionary, selected: DeviceView[]): string {
  return selected.length === 1 ? pcName(selected[0]) : d.pcs(selected.length);
}

export function entryLabel(d: Dictionary, id: MenuEntryId, count: number): string {
  switch (id) {
    case "view": return d.bar.view;
    case "info": return d.bar.info;
    case "rename": return d.bar.rename;
    case "lock": return d.bar.lock;
    case "unlock": return d.bar.unlock;
    case "lockWithMessage": return d.bar.lockWithMessage;
    case "blank": return d.bar.blank;
    case "message": return d.menu.message;
    case "website": return d.menu.website;
    case "sendFiles": return d.menu.sendFiles;
    case "internetOn": return d.bar.internet.on;
    case "internetOff": return d.bar.internet.off;
    case "blockSites": return d.bar.internet.block;
    case "lowerHand": return d.menu.lowerHand;
    case "wake": return d.menu.wake;
    case "restart": return d.bar.restart;
    case "shutdown": return d.bar.shutdown;
    case "logOut": return d.bar.logOut;
    case "cancelPower": return d.bar.cancelPower;
    case "remove": return count === 1 ? d.info.removeFromLab : d.bar.removeFromLab(count);
  }
}
