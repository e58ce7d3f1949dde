// Records of the classes this computer followed. They live in local storage
// only; whatever is stored there is read defensively, since another version
// of the page or a hand edit may have left anything behind.
import type { ClassView, DeviceView } from "../../../client/protocol";
import { readJson, writeJson } from "../../../prefs";

export type CountKey = "locks" | "messages" | "websites" | "files";
export type LessonCounts = Record<CountKey, number>;

export interface LessonRecord {
  name: string;
  startedAt: number;
  students: string[];
  hands: string[];
  counts: LessonCounts;
  endedAt?: number;
}

export const LESSON_KEY = "kiv-lesson";
export const RECENT_KEY = "kiv-lesson-recent";
export const PAST_KEY = "kiv-lesson-past";
export const RECENT_LIMIT = 6;
export const PAST_LIMIT = 20;

const COUNT_KEYS: CountKey[] = ["locks", "messages", "websites", "files"];
const MINUTE_MS = 60_000;

const anything = (_: unknown): _ is unknown => true;
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
const isCount = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;

function texts(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return [...new Set(v.filter((x): x is string => typeof x === "string"))];
}

// A stored record as far as it can be trusted: without a name and a start it
// is none; lists keep their texts, counts that are not whole numbers read 0.
export function toLessonRecord(v: unknown): LessonRecord | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.name !== "string" || !isTime(o.startedAt)) return null;
  const raw = o.counts && typeof o.counts === "object" ? (o.counts as Record<string, unknown>) : {};
  const counts = Object.fromEntries(COUNT_KEYS.map((k) => [k, isCount(raw[k]) ? raw[k] : 0])) as LessonCounts;
  const record: LessonRecord = { name: o.name, startedAt: o.startedAt, students: texts(o.students), hands: texts(o.hands), counts };
  if (isTime(o.endedAt)) record.endedAt = o.endedAt;
  return record;
}

export function readLesson(): LessonRecord | null {
  return toLessonRecord(readJson(LESSON_KEY, null, anything));
}

export function writeLesson(record: LessonRecord | null): void {
  writeJson(LESSON_KEY, record);
}

export function readRecent(): string[] {
  return texts(readJson(RECENT_KEY, [], anything)).filter((x) => x !== "").slice(0, RECENT_LIMIT);
}

// Archived records, newest first: only ones with an end, one per start, at most 20.
export function readPast(): LessonRecord[] {
  const v = readJson(PAST_KEY, [], anything);
  if (!Array.isArray(v)) return [];
  const seen = new Set<number>();
  const out: LessonRecord[] = [];
  for (const item of v) {
    const r = toLessonRecord(item);
    if (!r || r.endedAt === undefined || seen.has(r.startedAt)) continue;
    seen.add(r.startedAt);
    out.push(r);
    if (out.length === PAST_LIMIT) break;
  }
  return out;
}

export function newLesson(klass: ClassView): LessonRecord {
  return {
    name: klass.name, startedAt: klass.since, students: [], hands: [],
    counts: { locks: 0, messages: 0, websites: 0, files: 0 },
  };
}

// This computer follows a class when one runs and the open record is that class's.
export function follows(klass: ClassView | null | undefined, record: LessonRecord | null): record is LessonRecord {
  return !!klass && !!record && record.startedAt === klass.since;
}

export function archiveLesson(record: LessonRecord): void {
  const past = readPast();
  if (past.some((r) => r.startedAt === record.startedAt)) return;
  writeJson(PAST_KEY, [record, ...past].slice(0, PAST_LIMIT));
}

// Keeps the open record in step with the hub's class. A class with another
// start replaces the record (that class was never seen to end here); a class
// gone while a record is open archives it without a summary. A class already
// archived here has ended (End Class archives it before the hub's class event
// may have arrived), so it does not open again.
export function followClass(klass: ClassView | null | undefined, now: number): void {
  if (klass === undefined) return;
  const record = readLesson();
  if (klass) {
    if (record && record.startedAt === klass.since) return;
    if (readPast().some((r) => r.startedAt === klass.since)) return;
    writeLesson(newLesson(klass));
  } else if (record) {
    archiveLesson({ ...record, endedAt: now });
    writeLesson(null);
  }
}

// The record with what the online PCs add to it, or null when nothing grew.
export function collected(record: LessonRecord, devices: DeviceView[]): LessonRecord | null {
  const students = [...record.students];
  const hands = [...record.hands];
  for (const x of devices) {
    if (x.presence !== "online") continue;
    if (x.user && !students.includes(x.user)) students.push(x.user);
    if (x.hand && x.hand.since >= record.startedAt) {
      const key = `${x.id}:${x.hand.since}`;
      if (!hands.includes(key)) hands.push(key);
    }
  }
  if (students.length === record.students.length && hands.length === record.hands.length) return null;
  return { ...record, students, hands };
}

export function collectLesson(devices: DeviceView[]): void {
  const record = readLesson();
  const next = record && collected(record, devices);
  if (next) writeLesson(next);
}

// Counts an action sent from this computer, only while a record is open.
export function countForClass(key: CountKey): void {
  const record = readLesson();
  if (!record) return;
  writeLesson({ ...record, counts: { ...record.counts, [key]: record.counts[key] + 1 } });
}

export function rememberClassName(name: string): void {
  const recent = readRecent().filter((x) => x !== name);
  writeJson(RECENT_KEY, [name, ...recent].slice(0, RECENT_LIMIT));
}

// After a successful end_class: the open record (or, when the class event has
// already archived it, the one read before sending), archived and answered.
export function finishLesson(before: LessonRecord | null, now: number): LessonRecord | null {
  const again = readLesson();
  const current = again && (!before || again.startedAt === before.startedAt) ? again : null;
  const record = current ?? before;
  if (!record) return null;
  if (current) writeLesson(null);
  const ended = { ...record, endedAt: now };
  archiveLesson(ended);
  return ended;
}

// The length of a finished class: rounded, at least 1 minute.
export function lessonMinutes(record: LessonRecord): number {
  return Math.max(1, Math.round(((record.endedAt ?? record.startedAt) - record.startedAt) / MINUTE_MS));
}

// The length of a running class on the screen's clock: whole minutes, never below 0.
export function runningMinutes(startedAt: number, now: number): number {
  return Math.max(0, Math.floor((now - startedAt) / MINUTE_MS));
}
