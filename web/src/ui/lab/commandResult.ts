import type { Action, CommandResult, PowerAction } from "../../client/protocol";
import type { Dictionary } from "../../i18n/dictionary";
import { translateHubText } from "../../i18n/translate";
import type { Tone } from "../notifications";

export type RunnableAction = Action | "wake";
export type ClassCountKey = "locks" | "messages" | "websites";

// The key of busy texts and problem labels.
export function actionKey(action: RunnableAction): string {
  if (action === "wake") return "wake";
  switch (action.kind) {
    case "lock": return action.blank ? "blank" : "lock";
    case "internet": return action.on ? "internet_on" : "internet_off";
    case "block_sites": return action.sites.length > 0 ? "block_sites" : "allow_sites";
    default: return action.kind;
  }
}

export function classCountKey(action: RunnableAction): ClassCountKey | null {
  if (action === "wake") return null;
  switch (action.kind) {
    case "lock": return "locks";
    case "message": return "messages";
    case "open_url": return "websites";
    default: return null;
  }
}

export function powerOp(action: RunnableAction): PowerAction | null {
  return action !== "wake" && action.kind === "power" ? action.op : null;
}

function upperFirst(text: string): string {
  const first = text.codePointAt(0);
  if (first === undefined) return text;
  const head = String.fromCodePoint(first);
  return head.toUpperCase() + text.slice(head.length);
}

// A failure reason as the reader sees it: translated, first letter in upper case.
export function failureText(d: Dictionary, error: string): string {
  return upperFirst(translateHubText(d, error));
}

export interface Summary { tone: Exclude<Tone, "info">; title: string; description?: string }

function verbOf(d: Dictionary, action: string): string {
  return (d.result.verbs as Record<string, string>)[action] ?? d.result.doneVerb;
}

export function summarizeCommandResult(d: Dictionary, r: CommandResult): Summary {
  const whole = r.failed.find((f) => f.device_id === "*");
  if (whole) return { tone: "danger", title: d.result.notSent, description: failureText(d, whole.error) };
  if (r.sent === 0) return { tone: "warning", title: r.action === "wake" ? d.result.noneOff : d.result.noneOnline };
  if (r.action === "wake" && r.ok > 0 && r.failed.length === 0) {
    return { tone: "success", title: d.result.wakeSent(r.ok), description: d.result.wakeHint };
  }
  const verb = verbOf(d, r.action);
  if (r.failed.length === 0) return { tone: "success", title: d.result.all(r.ok, verb) };
  // Grouped by the text the reader sees, in order of first appearance.
  const groups = new Map<string, number>();
  for (const f of r.failed) {
    const text = failureText(d, f.error);
    groups.set(text, (groups.get(text) ?? 0) + 1);
  }
  return {
    tone: r.ok === 0 ? "danger" : "warning",
    title: d.result.some(r.ok, r.sent, verb),
    description: [...groups].map(([text, n]) => d.result.reason(n, text)).join(" · "),
  };
}
