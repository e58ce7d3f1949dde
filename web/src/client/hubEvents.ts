// The events the hub sends, checked once where they enter the page: a frame
// that does not have its event's shape is dropped whole and named in the
// page's console, so no screen ever sees half an event.
import * as v from "valibot";
import {
  accountView, auditEntry, authResult, classView, commandResult, deviceView, maybe, pairingView,
  presentationView, room, shareView, u16, u32, updateOffer, usageView,
} from "./protocol";

const text = v.string();
const flag = v.boolean();

function event<const T extends string, const E extends v.ObjectEntries>(type: T, entries: E) {
  return v.object({ type: v.literal(type), ...entries });
}

// One row per event: the members a reader may require, what may be absent or
// null, and the defaults of members added later. Members not named are dropped.
const EVENTS = [
  event("welcome", { protocol: u16, lab_name: text, needs_setup: flag, lab_fingerprint: text, version: v.optional(text, "") }),
  event("auth", { request_id: text, result: authResult }),
  event("signed_out", { reason: text }),
  event("done", { request_id: text, ok: flag, error: maybe(text) }),
  event("pairing", { pairing: pairingView }),
  event("users", { users: v.array(accountView) }),
  event("lab", { name: text }),
  event("room", { room }),
  event("update", { request_id: maybe(text), offer: maybe(updateOffer), folder: maybe(text) }),
  event("usage", { usage: usageView }),
  event("usage_preview", { request_id: text, report: text }),
  event("snapshot", { devices: v.array(deviceView) }),
  event("device", { device: deviceView }),
  event("command_result", { result: commandResult }),
  event("presenting", { presenting: maybe(presentationView) }),
  event("audit", { request_id: text, entries: v.array(auditEntry), total: v.optional(u32) }),
  event("share", { share: shareView }),
  event("class", { class: maybe(classView) }),
  event("error", { message: text }),
];

export type HubEvent = v.InferOutput<(typeof EVENTS)[number]>;
export type EventType = HubEvent["type"];

const SHAPES = new Map<string, (typeof EVENTS)[number]>(EVENTS.map((shape) => [shape.entries.type.literal, shape]));
export const EVENT_TYPES: readonly string[] = [...SHAPES.keys()];

// Why a frame was dropped: the event's type (when it has a known one), where
// in it the first fault sits, and what was wanted there. All of it comes from
// the shapes above, never from the frame, so it is safe to print.
export interface Fault { type: string; path: string; wanted: string }

export type Reading = { event: HubEvent } | { fault: Fault } | { ignored: true };

const FIRST_FAULT = { abortEarly: true } as const;

export function checkEvent(raw: unknown): Reading {
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return { fault: { type: "", path: "", wanted: "an object" } };
  const type = "type" in raw ? raw.type : undefined;
  if (typeof type !== "string") return { fault: { type: "", path: "type", wanted: "a text" } };
  const shape = SHAPES.get(type);
  // A newer hub's event that this page does not know of.
  if (!shape) return { ignored: true };
  const read = v.safeParse(shape, raw, FIRST_FAULT);
  if (read.success) return { event: read.output };
  return { fault: { type, ...where(read.issues[0]) } };
}

function where(issue: v.BaseIssue<unknown>): { path: string; wanted: string } {
  let path = "";
  for (const item of issue.path ?? []) {
    const key: unknown = item.key;
    if (typeof key === "number") path += `[${key}]`;
    else if (typeof key === "string") path += path ? `.${key}` : key;
  }
  const missing = issue.kind === "schema" && issue.type === "object" && issue.received === "undefined";
  return { path, wanted: missing ? "present" : issue.expected ?? issue.type };
}

// Reads text frames into events. Each kind of fault is written to the console
// once per page, so a hub that floods bad frames cannot flood the console.
export class EventReader {
  private told = new Set<string>();

  constructor(private readonly warn: (line: string) => void = (line) => console.warn(line)) {}

  read(frame: string): HubEvent | null {
    let raw: unknown;
    try {
      raw = JSON.parse(frame);
    } catch {
      this.tell({ type: "", path: "", wanted: "JSON" });
      return null;
    }
    const reading = checkEvent(raw);
    if ("event" in reading) return reading.event;
    if ("fault" in reading) this.tell(reading.fault);
    return null;
  }

  private tell(fault: Fault): void {
    // Every element of a list counts as one place.
    const key = `${fault.type}\n${fault.path.replace(/\[\d+\]/g, "[]")}\n${fault.wanted}`;
    if (this.told.has(key)) return;
    this.told.add(key);
    const at = fault.path ? ` at ${fault.path}` : "";
    this.warn(`[hub] unreadable event${fault.type ? ` ${fault.type}` : ""}${at}: wanted ${fault.wanted}`);
  }
}
