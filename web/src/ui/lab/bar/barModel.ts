import type { Action, DeviceView } from "../../../client/protocol";

const isOnline = (d: DeviceView) => d.presence === "online";

export interface BarModel {
  // What the requests carry: the targets while PCs are selected, else [] (every online PC).
  sendTargets: string[];
  canAct: boolean;
  allLocked: boolean;
  allInternetOff: boolean;
  anyBlocked: boolean;
  blockedUnion: string[];
  // Wake: the selected PCs that are not online, or every such PC without a selection.
  wakeCount: number;
  wakeTargets: string[];
  pendingPower: string[];
  selectedIds: string[];
  oneSelected: DeviceView | null;
}

export function barModel(
  devices: DeviceView[], selection: ReadonlySet<string>, targets: string[], connectionOpen: boolean,
): BarModel {
  const selected = devices.filter((x) => selection.has(x.id));
  const byId = new Map(devices.map((x) => [x.id, x]));
  const targetDevices = targets.map((id) => byId.get(id)).filter((x): x is DeviceView => !!x);
  const has = targetDevices.length > 0;
  const notOnline = (selected.length > 0 ? selected : devices).filter((x) => !isOnline(x));
  const blocked = new Set<string>();
  for (const x of targetDevices) for (const s of x.blocked) blocked.add(s);
  return {
    sendTargets: selected.length > 0 ? targets : [],
    canAct: connectionOpen && has,
    allLocked: has && targetDevices.every((x) => x.locked),
    allInternetOff: has && targetDevices.every((x) => x.internet_off),
    anyBlocked: blocked.size > 0,
    blockedUnion: [...blocked].sort(),
    wakeCount: notOnline.length,
    wakeTargets: selected.length > 0 ? notOnline.map((x) => x.id) : [],
    pendingPower: targetDevices.filter((x) => x.power).map((x) => x.id),
    selectedIds: selected.map((x) => x.id),
    oneSelected: selected.length === 1 ? selected[0] : null,
  };
}

// What Lock (and the L key) runs: unlock when every target is locked.
export function lockAction(m: BarModel): Action {
  return m.allLocked ? { kind: "unlock" } : { kind: "lock", message: null, blank: false };
}
