import type { PairingRequestView } from "../../../client/protocol";
import type { Dictionary } from "../../../i18n/dictionary";

// Whole seconds until the code expires, never below 0.
export function secondsLeft(expiresAt: number, now: number): number {
  return Math.max(0, Math.round((expiresAt - now) / 1000));
}

// "Expires in m:ss", or the development code's text for a code without expiry.
export function countdownText(d: Dictionary, expiresAt: number | null, now: number): string {
  if (expiresAt === null) return d.pairing.devCode;
  const s = secondsLeft(expiresAt, now);
  return d.pairing.expires(`${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`);
}

// The line under a waiting PC's hostname: its hardware, else its OS, then its MAC.
export function waitingLine(pc: PairingRequestView): string {
  const hw = pc.hardware ? [pc.hardware.maker, pc.hardware.model].filter((x) => !!x).join(" ") : "";
  const what = hw || pc.os;
  return pc.mac ? `${what} · ${pc.mac}` : what;
}

// The code's characters as they are, whatever the hub sent.
export function codeChars(code: string): string[] {
  return [...code];
}
