import type { DeviceView } from "../../../client/protocol";
import { pcName } from "../../../client/deviceOrder";

const NUMBERED = /^pc( ?)([0-9]+)$/i;

// A name for an unnamed PC in the lab's own numbering: the lowest free number,
// with the space only when more of the numbered names have it than not.
export function suggestPcName(devices: DeviceView[]): string {
  const taken = new Set<number>();
  let spaced = 0;
  let plain = 0;
  for (const x of devices) {
    const m = NUMBERED.exec(pcName(x).trim());
    if (!m) continue;
    taken.add(Number(m[2]));
    if (m[1]) spaced += 1;
    else plain += 1;
  }
  let n = 1;
  while (taken.has(n)) n += 1;
  return spaced > plain ? `PC ${n}` : `PC${n}`;
}
