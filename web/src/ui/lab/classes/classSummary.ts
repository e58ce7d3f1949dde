// What a finished class's summary says, on screen and as copied text.
import type { Dictionary, Language } from "../../../i18n/dictionary";
import { formatDate, formatTime } from "../../../i18n/dates";
import { localeOf } from "../../../i18n/language";
import { lessonMinutes, type LessonRecord } from "./lessons";

export function summaryWhen(d: Dictionary, lang: Language, r: LessonRecord): string {
  return d.lesson.summaryWhen(
    formatDate(lang, r.startedAt), formatTime(lang, r.startedAt), formatTime(lang, r.endedAt ?? r.startedAt), lessonMinutes(r),
  );
}

export function pastRow(d: Dictionary, lang: Language, r: LessonRecord): string {
  return d.lesson.pastRow(formatDate(lang, r.startedAt), lessonMinutes(r), r.students.length);
}

export function sortedStudents(lang: Language, r: LessonRecord): string[] {
  const collator = new Intl.Collator(localeOf(lang));
  return [...r.students].sort(collator.compare);
}

// The six label and value pairs, in the order the summary lists them.
export function summaryPairs(d: Dictionary, r: LessonRecord): Array<[string, number]> {
  return [
    [d.lesson.students, r.students.length],
    [d.lesson.hands, r.hands.length],
    [d.lesson.locks, r.counts.locks],
    [d.lesson.messages, r.counts.messages],
    [d.lesson.websites, r.counts.websites],
    [d.lesson.files, r.counts.files],
  ];
}

export function summaryText(d: Dictionary, lang: Language, r: LessonRecord): string {
  const students = sortedStudents(lang, r);
  const lines = [
    r.name,
    summaryWhen(d, lang, r),
    ...summaryPairs(d, r).map(([label, value]) => `${label}: ${value}`),
    students.length > 0 ? `${d.lesson.students}: ${students.join(", ")}` : "",
  ];
  return lines.filter((line) => line !== "").join("\n");
}
