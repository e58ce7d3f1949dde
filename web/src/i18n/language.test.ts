import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { en } from "./en";
import { km } from "./km";
import { HUB_TEXTS } from "./hubTexts";
import { translateHubText } from "./translate";
import { getLanguage, initialLanguage, setLanguage, startLanguage } from "./language";
import { formatDate, formatDateTime, formatTime } from "./dates";

describe("translateHubText", () => {
  const cases: Array<[string, string]> = [
    ["Only lab admins can do this.", "មានតែអ្នកគ្រប់គ្រងបន្ទប់ ទើបធ្វើបាន។"],
    ["PC is offline", "កុំព្យូទ័រក្រៅបណ្ដាញ"],
    ["Your session ended. Log in again.", "វគ្គចូលបានបញ្ចប់។ ចូលម្ដងទៀត។"],
    ["Ann (admin)", "Ann (អ្នកគ្រប់គ្រង)"],
    ["Bo (teacher)", "Bo (គ្រូ)"],
    ["Too many wrong PINs. Try again in 7 min.", "លេខសម្ងាត់ខុសច្រើនដងពេក។ ព្យាយាមម្ដងទៀតក្នុងរយៈពេល 7 នាទី។"],
    ["5 wrong PINs; locked for 5 minutes", "លេខសម្ងាត់ខុស 5 ដង ចាក់សោ 5 នាទី"],
    ["5 wrong PINs on the lab computer; locked for 10 minutes", "លេខសម្ងាត់ខុស 5 ដងនៅលើកុំព្យូទ័របន្ទប់ ចាក់សោ 10 នាទី"],
    ["3 wrong PINs from 10.0.0.5; locked for 15 minutes", "លេខសម្ងាត់ខុស 3 ដងពី 10.0.0.5 ចាក់សោ 15 នាទី"],
    ["1 session ended", "វគ្គចូល 1 បានបញ្ចប់"],
    ["4 sessions ended", "វគ្គចូល 4 បានបញ្ចប់"],
    ["text is longer than 500 characters", "អត្ថបទវែងជាង 500 តួអក្សរ"],
    ["notes.pdf arrived damaged", "notes.pdf មកដល់ដោយខូច"],
    ["URL is longer than 2048 characters", "អាសយដ្ឋានគេហទំព័រវែងជាង 2048 តួអក្សរ"],
    ["could not send: PC is offline", "ផ្ញើមិនបាន៖ PC is offline"],
    ["could not revoke the PC: disk full", "ដកសិទ្ធិកុំព្យូទ័រមិនបាន៖ disk full"],
    ["could not run power action: denied", "អនុវត្តសកម្មភាពថាមពលមិនបាន៖ denied"],
    // anchored: a pattern must match the whole text
    ["x 3 wrong PINs; locked for 5 minutes", "x 3 wrong PINs; locked for 5 minutes"],
    ["Something the hub never says.", "Something the hub never says."],
    ["toString", "toString"],
  ];
  it.each(cases)("km: %s", (text, want) => expect(translateHubText(km, text)).toBe(want));

  it("English shows hub texts as written", () => {
    for (const [text] of cases) expect(translateHubText(en, text)).toBe(text);
  });

  it("every pattern has a case above", () => {
    for (const [pattern] of km.hubPatterns) {
      expect(cases.some(([text]) => pattern.test(text)), String(pattern)).toBe(true);
    }
  });
});

// Names and technical tokens that stay in Latin letters inside Khmer texts.
const LATIN_ALLOWED = [
  "Talvek Kiv", "Talvek", "KIV_REMOTE_HUB", "IT", "youtube.com", "Windows", "Linux", "MB", "http://", "https://",
  "enable_power", "/etc/talvek-kiv/agent.toml", "Let the teacher restart", "English", "Student's computer", "CSV", "គ្រាប់ចុចកាត់៖ L",
  "Mac", "CPU", "Documents",
];

type Walk = Array<[string, unknown]>;
function leaves(value: unknown, path: string, out: Walk): Walk {
  if (typeof value === "function" || typeof value === "string" || value instanceof RegExp) out.push([path, value]);
  else if (Array.isArray(value)) value.forEach((v, i) => leaves(v, `${path}[${i}]`, out));
  else if (value && typeof value === "object") for (const [k, v] of Object.entries(value)) leaves(v, path ? `${path}.${k}` : k, out);
  return out;
}

function render(value: unknown): string {
  if (typeof value === "string") return value;
  const fn = value as (...a: unknown[]) => string;
  return fn(...Array.from({ length: fn.length }, (_, i) => (i % 2 ? 7 : 3)));
}

describe("dictionaries", () => {
  it("have the same sections in the same order", () => {
    expect(Object.keys(km)).toEqual(Object.keys(en));
    expect(Object.keys(en)).toHaveLength(36);
  });

  it("have the same keys and function arities, hub maps aside", () => {
    const shape = (d: object) =>
      leaves({ ...d, hub: {}, hubPatterns: [] }, "", []).map(([p, v]) => `${p}:${typeof v === "function" ? (v as () => string).length : "t"}`);
    expect(shape(km)).toEqual(shape(en));
  });

  it("write every Khmer text in Khmer", () => {
    const texts = leaves({ ...km, hubPatterns: [] }, "", []);
    texts.push(...km.hubPatterns.map(([, fn], i) => [`hubPatterns[${i}]`, fn] as [string, unknown]));
    for (const [path, value] of texts) {
      let text = render(value);
      for (const token of LATIN_ALLOWED) text = text.split(token).join("");
      expect(text, path).not.toMatch(/[A-Za-z]/);
      if (/\p{L}/u.test(text)) expect(text, path).toMatch(/[\u1780-\u17FF]/);
    }
  });

  it("translate every hub text, and nothing else", () => {
    for (const text of HUB_TEXTS) expect(km.hub[text], text).toBeTruthy();
    expect(Object.keys(km.hub).sort()).toEqual([...HUB_TEXTS].sort());
    expect(en.hub).toEqual({});
    expect(en.hubPatterns).toEqual([]);
  });

  it("count PCs", () => {
    expect([en.pcs(0), en.pcs(1), en.pcs(2)]).toEqual(["0 PCs", "1 PC", "2 PCs"]);
    expect(en.ofPcs(1, 1)).toBe("1 of 1 PC");
    expect(km.pcs(1)).toBe("កុំព្យូទ័រ 1 គ្រឿង");
    expect(km.ofPcs(2, 5)).toBe("2 ក្នុងចំណោម កុំព្យូទ័រ 5 គ្រឿង");
  });
});

describe("choosing the language", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.unstubAllGlobals());

  const cases: Array<[string, string | null, string]> = [
    ["?lang=en", "km", "en"],
    ["?lang=km", "en", "km"],
    ["", "en", "en"],
    ["", "fr", "km"],
    ["?lang=fr", "en", "en"],
    ["", null, "km"],
  ];
  it.each(cases)("query %j with stored %j gives %s", (search, stored, want) => {
    if (stored) localStorage.setItem("kiv-locale", stored);
    expect(initialLanguage(search)).toBe(want);
  });

  it("the query wins for this load and is not stored; a pick is stored", () => {
    localStorage.setItem("kiv-locale", "km");
    startLanguage("?lang=en");
    expect(getLanguage()).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(localStorage.getItem("kiv-locale")).toBe("km");
    setLanguage("km");
    expect(document.documentElement.lang).toBe("km");
    expect(localStorage.getItem("kiv-locale")).toBe("km");
    setLanguage("en");
    expect(localStorage.getItem("kiv-locale")).toBe("en");
  });
});

describe("dates", () => {
  it("Khmer dates are built by hand", () => {
    const ms = new Date(2026, 0, 5, 9, 7).getTime();
    expect(formatDate("km", ms)).toBe("5 មករា 2026");
    expect(formatTime("km", ms)).toBe("09:07");
    expect(formatDateTime("km", ms)).toBe("5 មករា 2026 · 09:07");
    expect(formatDate("km", new Date(2026, 11, 31).getTime())).toBe("31 ធ្នូ 2026");
    expect(formatDate("en", ms)).toBe("5 Jan 2026");
  });
});
