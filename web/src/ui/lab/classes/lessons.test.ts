import { afterEach, describe, expect, it, vi } from "vitest";
import {
  PAST_KEY, RECENT_KEY, LESSON_KEY, archiveLesson, collected, countForClass, finishLesson, followClass, lessonMinutes,
  newLesson, readLesson, readPast, readRecent, rememberClassName, runningMinutes, type LessonRecord,
} from "./lessons";
import { summaryText } from "./classSummary";
import { copyText } from "../../copyText";
import { en } from "../../../i18n/en";
import { km } from "../../../i18n/km";
import type { DeviceView } from "../../../client/protocol";
import { device } from "../../../testing/fakes";
import { ThrowingStorage } from "../../../testing/fakes";

const START = new Date(2026, 2, 9, 9, 0).getTime();
const klass = (since = START, name = "Maths 7A") => ({ name, by: "ann", since });
const pc = (id: string, extra: Partial<DeviceView> = {}) => device(id, extra);
const stored = (key: string) => {
  const text = localStorage.getItem(key);
  return text === null ? null : JSON.parse(text);
};
const record = (extra: Partial<LessonRecord> = {}): LessonRecord => ({ ...newLesson(klass()), ...extra });

afterEach(() => vi.unstubAllGlobals());

describe("following the hub's class", () => {
  it("opens a record for a running class and keeps it while the class stays", () => {
    followClass(undefined, START);
    expect(readLesson()).toBeNull();
    followClass(klass(), START);
    expect(stored(LESSON_KEY)).toEqual({
      name: "Maths 7A", startedAt: START, students: [], hands: [], counts: { locks: 0, messages: 0, websites: 0, files: 0 },
    });
    countForClass("locks");
    followClass(klass(), START + 5_000);
    expect(readLesson()?.counts.locks).toBe(1);
  });

  it("a class with another start replaces the record without archiving it", () => {
    followClass(klass(), START);
    countForClass("messages");
    followClass(klass(START + 60_000, "Science"), START + 61_000);
    expect(readLesson()).toMatchObject({ name: "Science", startedAt: START + 60_000, counts: { messages: 0 } });
    expect(readPast()).toEqual([]);
  });

  it("no class while a record is open archives it with the time it was seen to end", () => {
    followClass(klass(), START);
    countForClass("websites");
    followClass(null, START + 600_000);
    expect(localStorage.getItem(LESSON_KEY)).toBeNull();
    expect(readPast()).toEqual([{ ...record(), counts: { locks: 0, messages: 0, websites: 1, files: 0 }, endedAt: START + 600_000 }]);
    // a class this computer already saw end does not open again
    followClass(klass(), START + 601_000);
    expect(readLesson()).toBeNull();
  });

  it("not yet known changes nothing", () => {
    followClass(klass(), START);
    followClass(undefined, START + 1);
    expect(readLesson()?.startedAt).toBe(START);
  });
});

describe("collecting students and hands", () => {
  const cases: Array<{ what: string; devices: DeviceView[]; students: string[]; hands: string[] }> = [
    {
      what: "a hand raised before the start is not counted, one raised again later is",
      devices: [pc("a", { hand: { note: null, since: START - 1 } }), pc("b", { hand: { note: null, since: START } })],
      students: [], hands: [`b:${START}`],
    },
    {
      what: "one student on two PCs counts once, in the order first seen",
      devices: [pc("a", { user: "sok" }), pc("b", { user: "dara" }), pc("c", { user: "sok" })],
      students: ["sok", "dara"], hands: [],
    },
    {
      what: "offline and missing PCs add nothing",
      devices: [
        pc("a", { presence: "offline", user: "sok", hand: { note: null, since: START + 1 } }),
        pc("b", { presence: "missing", user: "dara" }),
      ],
      students: [], hands: [],
    },
  ];
  it.each(cases)("$what", ({ devices, students, hands }) => {
    const next = collected(record(), devices);
    if (students.length === 0 && hands.length === 0) expect(next).toBeNull();
    else expect(next).toMatchObject({ students, hands });
  });

  it("a hand lowered and raised again during the class counts twice; nothing new writes nothing", () => {
    const first = collected(record(), [pc("a", { hand: { note: null, since: START + 10 } })])!;
    const again = collected(first, [pc("a", { hand: { note: "again", since: START + 20 } })])!;
    expect(again.hands).toEqual([`a:${START + 10}`, `a:${START + 20}`]);
    expect(collected(again, [pc("a", { hand: { note: null, since: START + 20 } })])).toBeNull();
  });
});

describe("counts, archive and recent names", () => {
  it("counts only while a record is open", () => {
    countForClass("locks");
    expect(localStorage.getItem(LESSON_KEY)).toBeNull();
    followClass(klass(), START);
    countForClass("locks");
    countForClass("locks");
    countForClass("files");
    expect(readLesson()?.counts).toEqual({ locks: 2, messages: 0, websites: 0, files: 1 });
  });

  it("the 21st archived class pushes the oldest out, and a start already there is skipped", () => {
    for (let i = 0; i < 21; i++) archiveLesson(record({ name: `C${i}`, startedAt: i, endedAt: i + 1 }));
    archiveLesson(record({ name: "again", startedAt: 20, endedAt: 99 }));
    const past = readPast();
    expect(past).toHaveLength(20);
    expect(past[0].name).toBe("C20");
    expect(past[19].name).toBe("C1");
  });

  it("a recent name moves to the front, and the list keeps 6", () => {
    for (const n of ["A", "B", "C", "D", "E", "F", "G"]) rememberClassName(n);
    expect(readRecent()).toEqual(["G", "F", "E", "D", "C", "B"]);
    rememberClassName("D");
    expect(stored(RECENT_KEY)).toEqual(["D", "G", "F", "E", "C", "B"]);
  });
});

describe("stored values that cannot be trusted", () => {
  const cases: Array<[string, string, string | null, unknown]> = [
    [LESSON_KEY, "{", "not JSON", null],
    [LESSON_KEY, "5", "a number", null],
    [LESSON_KEY, '{"name":1,"startedAt":5}', "a name that is no text", null],
    [LESSON_KEY, '{"name":"x","startedAt":"5"}', "a start that is no number", null],
    [LESSON_KEY, '{"name":"x","startedAt":5,"students":"sok","hands":[1,"a:6","a:6"],"counts":{"locks":-1,"messages":2.5,"websites":3}}',
      "bad members", { name: "x", startedAt: 5, students: [], hands: ["a:6"], counts: { locks: 0, messages: 0, websites: 3, files: 0 } }],
    [RECENT_KEY, '"Maths"', "not a list", []],
    [RECENT_KEY, '[1,"A","A","",null,"B","C","D","E","F","G"]', "bad entries and too many", ["A", "B", "C", "D", "E", "F"]],
    [PAST_KEY, "{}", "not a list", []],
    [PAST_KEY, '[{"name":"open","startedAt":1},{"name":"a","startedAt":2,"endedAt":3},{"name":"dup","startedAt":2,"endedAt":4},7]',
      "no end, a repeated start, a number", [{ name: "a", startedAt: 2, endedAt: 3, students: [], hands: [], counts: { locks: 0, messages: 0, websites: 0, files: 0 } }]],
  ];
  it.each(cases)("%s holding %s (%s)", (key, text, _what, want) => {
    localStorage.setItem(key, text);
    const read = key === LESSON_KEY ? readLesson : key === RECENT_KEY ? readRecent : readPast;
    expect(read()).toEqual(want);
  });

  it("too many past classes are cut to 20", () => {
    localStorage.setItem(PAST_KEY, JSON.stringify(Array.from({ length: 25 }, (_, i) => record({ startedAt: i, endedAt: i + 5 }))));
    expect(readPast()).toHaveLength(20);
  });

  it("storage that throws reads as none and nothing throws", () => {
    vi.stubGlobal("localStorage", new ThrowingStorage());
    expect(readLesson()).toBeNull();
    expect(readRecent()).toEqual([]);
    expect(readPast()).toEqual([]);
    expect(() => {
      followClass(klass(), START);
      followClass(null, START);
      countForClass("locks");
      rememberClassName("x");
      archiveLesson(record({ endedAt: START + 1 }));
    }).not.toThrow();
  });
});

describe("ending here", () => {
  it("archives the open record and answers it", () => {
    followClass(klass(), START);
    countForClass("locks");
    const ended = finishLesson(readLesson(), START + 120_000);
    expect(ended).toMatchObject({ name: "Maths 7A", endedAt: START + 120_000, counts: { locks: 1 } });
    expect(readLesson()).toBeNull();
    expect(readPast()).toEqual([ended]);
  });

  it("the class event may have archived it already: the record read before sending is answered", () => {
    followClass(klass(), START);
    const before = readLesson();
    followClass(null, START + 60_000);
    const ended = finishLesson(before, START + 61_000);
    expect(ended).toMatchObject({ startedAt: START, endedAt: START + 61_000 });
    expect(readPast()).toHaveLength(1);
    expect(readPast()[0].endedAt).toBe(START + 60_000);
  });

  it("without any record answers none", () => {
    expect(finishLesson(null, START)).toBeNull();
    expect(readPast()).toEqual([]);
  });
});

describe("minutes", () => {
  const finished: Array<[number, number]> = [[20_000, 1], [0, 1], [89_000, 1], [90_000, 2], [3_600_000, 60]];
  it.each(finished)("a class of %i ms shows %i min", (ms, want) => {
    expect(lessonMinutes(record({ endedAt: START + ms }))).toBe(want);
  });
  const running: Array<[number, number]> = [[59_999, 0], [60_000, 1], [-5_000, 0], [179_000, 2]];
  it.each(running)("a class running for %i ms shows %i min", (ms, want) => {
    expect(runningMinutes(START, START + ms)).toBe(want);
  });
});

describe("the copied summary", () => {
  const r = record({
    students: ["sok", "Dara", "bopha"], hands: ["a:1", "b:2"], endedAt: START + 45 * 60_000,
    counts: { locks: 1, messages: 2, websites: 0, files: 3 },
  });
  it("English, with the students in locale order", () => {
    expect(summaryText(en, "en", r)).toBe([
      "Maths 7A",
      "9 Mar 2026 · 09:00–09:45 · 45 min",
      "Students: 3", "Hands raised: 2", "Locks: 1", "Messages: 2", "Websites opened: 0", "Files sent: 3",
      "Students: bopha, Dara, sok",
    ].join("\n"));
  });
  it("leaves the names line out without students, and reads in Khmer", () => {
    const text = summaryText(km, "km", { ...r, students: [] });
    expect(text.split("\n")).toEqual([
      "Maths 7A",
      "9 មីនា 2026 · 09:00–09:45 · 45 នាទី",
      "សិស្ស: 0", "លើកដៃ: 2", "ចាក់សោ: 1", "សារ: 2", "គេហទំព័របានបើក: 0", "ឯកសារបានផ្ញើ: 3",
    ]);
  });
  it("leaves out an empty name line", () => {
    expect(summaryText(en, "en", { ...r, name: "" }).startsWith("9 Mar 2026")).toBe(true);
  });
});

describe("copyText", () => {
  function stubClipboard(writeText: ((t: string) => Promise<void>) | undefined) {
    vi.stubGlobal("navigator", { ...navigator, clipboard: writeText ? { writeText } : undefined });
  }
  function stubExec(result: boolean | "throws") {
    const seen: Array<{ selected: string; command: string }> = [];
    const exec = vi.fn((command: string) => {
      const area = document.activeElement as HTMLTextAreaElement;
      seen.push({ command, selected: area.value.slice(area.selectionStart, area.selectionEnd) });
      if (result === "throws") throw new Error("denied");
      return result;
    });
    Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
    return seen;
  }
  afterEach(() => {
    delete (document as unknown as Record<string, unknown>).execCommand;
  });

  const cases: Array<{ what: string; clipboard: "ok" | "refuses" | "absent"; exec: boolean | "throws"; want: boolean; fallback: boolean }> = [
    { what: "the clipboard takes it", clipboard: "ok", exec: false, want: true, fallback: false },
    { what: "a refused clipboard falls back to the selection", clipboard: "refuses", exec: true, want: true, fallback: true },
    { what: "no clipboard: the selection at once", clipboard: "absent", exec: true, want: true, fallback: true },
    { what: "both refuse", clipboard: "refuses", exec: false, want: false, fallback: true },
    { what: "execCommand throws", clipboard: "absent", exec: "throws", want: false, fallback: true },
  ];
  it.each(cases)("$what", async ({ clipboard, exec, want, fallback }) => {
    const written: string[] = [];
    stubClipboard(clipboard === "absent" ? undefined : (t) => {
      written.push(t);
      return clipboard === "ok" ? Promise.resolve() : Promise.reject(new Error("NotAllowedError"));
    });
    const seen = stubExec(exec);
    const button = document.createElement("button");
    document.body.appendChild(button);
    button.focus();
    expect(await copyText("a\nb")).toBe(want);
    if (clipboard !== "absent") expect(written).toEqual(["a\nb"]);
    expect(seen).toEqual(fallback ? [{ command: "copy", selected: "a\nb" }] : []);
    // the hidden text area is gone and the focus is back
    expect(document.querySelector("textarea")).toBeNull();
    expect(document.activeElement).toBe(button);
    button.remove();
  });

  it("without a clipboard the copy happens before the first await, inside the click", () => {
    stubClipboard(undefined);
    const seen = stubExec(true);
    void copyText("now");
    expect(seen).toEqual([{ command: "copy", selected: "now" }]);
  });
});

describe("class and help texts", () => {
  const rows: Array<[string, string, string]> = [
    ["start", en.lesson.start, km.lesson.start],
    ["end", en.lesson.end, km.lesson.end],
    ["name", en.lesson.name, km.lesson.name],
    ["note", en.lesson.note, km.lesson.note],
    ["pastRow 1", en.lesson.pastRow("9 Mar 2026", 45, 1), km.lesson.pastRow("9 Mar 2026", 45, 1)],
    ["pastRow 5", en.lesson.pastRow("9 Mar 2026", 1, 5), km.lesson.pastRow("9 Mar 2026", 1, 5)],
    ["help.title", en.help.title, km.help.title],
    ["summaryWhen", en.lesson.summaryWhen("d", "09:00", "09:45", 45), km.lesson.summaryWhen("d", "09:00", "09:45", 45)],
    ["startedBy", en.lesson.startedBy("Lab 2", "ann", "09:00", 0), km.lesson.startedBy("Lab 2", "ann", "09:00", 0)],
  ];
  const want: Record<string, [string, string]> = {
    start: ["Start Class", "ចាប់ផ្ដើមថ្នាក់"],
    end: ["End Class", "បញ្ចប់ថ្នាក់"],
    name: ["Class", "ថ្នាក់"],
    note: ["Kept on this computer only.", "រក្សាទុកតែលើកុំព្យូទ័រនេះ។"],
    "pastRow 1": ["9 Mar 2026 · 45 min · 1 student", "9 Mar 2026 · 45 នាទី · សិស្ស 1 នាក់"],
    "pastRow 5": ["9 Mar 2026 · 1 min · 5 students", "9 Mar 2026 · 1 នាទី · សិស្ស 5 នាក់"],
    "help.title": ["Help queue", "ជួរសុំជំនួយ"],
    summaryWhen: ["d · 09:00–09:45 · 45 min", "d · 09:00–09:45 · 45 នាទី"],
    startedBy: ["Lab 2 · ann started it at 09:00 · 0 min", "Lab 2 · ann បានចាប់ផ្ដើមនៅម៉ោង 09:00 · 0 នាទី"],
  };
  it.each(rows)("%s", (key, english, khmer) => {
    expect([english, khmer]).toEqual(want[key]);
  });
  it("the copy failure", () => {
    expect(en.about.notCopied).toBe("Couldn't copy. Select the text above instead.");
  });
});
