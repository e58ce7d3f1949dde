// The hub's own fixed texts, read from its sources, against the page's list of
// hub texts that the Khmer dictionary translates: a text the hub words
// differently from the page would show untranslated.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { HUB_TEXTS } from "./hubTexts";
import { km } from "./km";
import { translateHubText } from "./translate";

const repo = join(__dirname, "..", "..", "..");

// Texts the hub sends to PCs, never to a console.
const FOR_PCS = new Set(["This PC was removed from the lab.", "A lab admin declined this PC."]);

function cppString(body: string): string {
  return body.replace(/\\(u[0-9a-fA-F]{4}|.)/g, (_, e: string) => {
    if (e.length === 5) return String.fromCharCode(parseInt(e.slice(1), 16));
    return ({ n: "\n", t: "\t" } as Record<string, string>)[e] ?? e;
  });
}

// `name_text = "…" "…";` constants, and the `std::string("…")` answers of the checks.
export function hubTexts(source: string): string[] {
  const out: string[] = [];
  const literal = /"((?:[^"\\]|\\.)*)"/g;
  for (const m of source.matchAll(/string_view\s+\w+_text\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
    out.push([...m[1].matchAll(literal)].map((l) => cppString(l[1])).join(""));
  }
  for (const m of source.matchAll(/return std::string\("((?:[^"\\]|\\.)*)"\);/g)) out.push(cppString(m[1]));
  return out;
}

// Each area of the hub keeps the texts it answers consoles with in one
// header of its own; the web rules come from the protocol.
const CONSOLE_TEXT_SOURCES = [
  "hub/core/include/kiv/hub/core/core_texts.hpp",
  "hub/classroom/include/kiv/hub/classroom/classroom_texts.hpp",
  "hub/usage/include/kiv/hub/usage/usage_texts.hpp",
  "hub/shares/include/kiv/hub/shares/share_texts.hpp",
  "hub/agents/include/kiv/hub/agents/agent_texts.hpp",
  "hub/pairing/include/kiv/hub/pairing/pairing_texts.hpp",
  "hub/consoles/include/kiv/hub/consoles/console_texts.hpp",
  "protocol/src/web.cpp",
];

describe("hub texts", () => {
  it("reads constants and check answers as the hub's compiler would", () => {
    const cases: Array<[string, string[]]> = [
      ['inline constexpr std::string_view a_text = "PC is offline";', ["PC is offline"]],
      ['inline constexpr std::string_view b_text =\n    "Update it in Settings \\u2192 Student PCs.";', ["Update it in Settings → Student PCs."]],
      ['constexpr std::string_view c_text = "one " "two";', ["one two"]],
      ['if (x) return std::string("message is empty");', ["message is empty"]],
      ['const std::string d_name = "not a text";', []],
    ];
    for (const [source, want] of cases) expect(hubTexts(source), source).toEqual(want);
  });

  it("every fixed text the hub has for consoles is one the page translates", () => {
    const files = CONSOLE_TEXT_SOURCES.map((f) => join(repo, f));
    const found = new Set(files.flatMap((f) => hubTexts(readFileSync(f, "utf8"))));
    // Enough of the hub is read that a broken reader cannot pass by finding nothing.
    for (const known of ["Name or PIN is not right.", "PC is offline", "Enter website names such as youtube.com."]) {
      expect(found.has(known), known).toBe(true);
    }
    const listed = new Set(HUB_TEXTS);
    const missing = [...found].filter((t) => !FOR_PCS.has(t) && !listed.has(t)).sort();
    expect(missing).toEqual([]);
    for (const text of found) if (!FOR_PCS.has(text)) expect(translateHubText(km, text), text).not.toBe(text);
  });
});
