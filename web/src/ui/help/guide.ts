// The built-in guide's shape. Its texts live beside the dictionaries, one
// object per language, and may hold the inline marks of inlineMarks.ts.
import type { Language } from "../../i18n/dictionary";
import { guideEn } from "./guideEn";
import { guideKm } from "./guideKm";

export const SHOTS = ["setup", "add-pcs", "room-start", "room", "add-teacher", "grid", "help-queue"] as const;
export type Shot = (typeof SHOTS)[number];

// Shown at a small fixed width; the others take the full width.
export const SMALL_SHOTS: ReadonlySet<Shot> = new Set<Shot>(["setup", "add-pcs", "help-queue", "add-teacher"]);

export type System = "windows" | "mac" | "linux";

export interface GuideCommand { title: string; body?: string; code: string; shell: string }
export interface GuideWay { system: System; label: string; body: string[]; commands?: GuideCommand[]; after?: string[] }
export interface GuidePicture { shot: Shot; caption: string }

export interface GuideStep {
  id: string;
  title: string;
  body: string[];
  ways?: GuideWay[];
  commands?: GuideCommand[];
  after?: string[];
  pictures?: GuidePicture[];
  lockPreview?: boolean;
  tip?: string;
}

export interface GuideSection {
  id: string;
  title: string;
  body?: string[];
  list?: string[];
  table?: { head: [string, string]; rows: Array<[string, string]> };
  pictures?: GuidePicture[];
  after?: string[];
}

export interface Guide {
  ui: { setupTab: string; teachTab: string; copy: string; copied: string; notice: string | null };
  setup: {
    title: string;
    intro: string;
    needTitle: string;
    need: string[];
    steps: GuideStep[];
    doneTitle: string;
    done: string[];
  };
  teach: { title: string; intro: string; sections: GuideSection[] };
  lockPreview: { date: string; context: string; caption: string };
}

export function guideFor(lang: Language): Guide {
  return lang === "km" ? guideKm : guideEn;
}

// This computer's system from the page's user-agent text.
export function systemOf(userAgent: string): System {
  if (userAgent.includes("Windows")) return "windows";
  if (userAgent.includes("Macintosh") || userAgent.includes("Mac OS")) return "mac";
  return "linux";
}

// The way tab that opens first: this computer's system, else the first way.
export function firstWay(ways: GuideWay[], userAgent: string): System | null {
  const mine = systemOf(userAgent);
  return ways.some((w) => w.system === mine) ? mine : ways[0]?.system ?? null;
}
