import { PROTOCOL, type DeviceView } from "../../client/protocol";
import type { LabLink } from "../../shell/bridge";
import { compareVersions } from "../compareVersions";

// Build constants, set once in vite.config.ts.
declare const __KIV_BUILD_TIME__: string;
declare const __KIV_MAKER_URL__: string;
export const BUILD_TIME: string = __KIV_BUILD_TIME__;
export const MAKER_URL: string = __KIV_MAKER_URL__;

export interface VersionCount { version: string; count: number }

// Agent versions with their PC counts, newest first; an empty version is "?" and last.
export function agentVersions(devices: DeviceView[]): VersionCount[] {
  const counts = new Map<string, number>();
  for (const x of devices) {
    const v = x.agent_version === "" ? "?" : x.agent_version;
    counts.set(v, (counts.get(v) ?? 0) + 1);
  }
  return [...counts.entries()]
    .map(([version, count]) => ({ version, count }))
    .sort((a, b) => {
      if (a.version === "?" || b.version === "?") return (a.version === "?" ? 1 : 0) - (b.version === "?" ? 1 : 0);
      return compareVersions(b.version, a.version);
    });
}

const LOCAL_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

// Where the hub runs, or null for this computer (or not known yet).
export function hubPlace(link: LabLink | null, inApp: boolean, clientUrl: string): string | null {
  if (inApp) {
    if (!link || link.state === "local" || !link.hub) return null;
    return link.hub;
  }
  try {
    const u = new URL(clientUrl);
    if (LOCAL_HOSTS.has(u.hostname)) return null;
    return u.host;
  } catch {
    return null;
  }
}

export interface AboutFacts {
  version: string;
  buildTime: string;
  inApp: boolean;
  userAgent: string;
  hubVersion: string;
  place: string | null;
  labName: string;
  versions: VersionCount[];
}

// The text Copy Details puts on the clipboard: five lines, never translated.
export function aboutText(f: AboutFacts): string {
  const pcs = f.versions.length === 0 ? "none" : f.versions.map((v) => `${v.version} × ${v.count}`).join(", ");
  return [
    `Talvek Kiv ${f.version} (${f.buildTime})`,
    `${f.inApp ? "Desktop app" : "Browser"} · ${f.userAgent}`,
    `Lab hub ${f.hubVersion || "unknown"} · ${f.place ?? "this computer"} · protocol ${PROTOCOL}`,
    `Lab: ${f.labName}`,
    `Student PCs: ${pcs}`,
  ].join("\n");
}
