import { afterEach, describe, expect, it, vi } from "vitest";
import { en } from "../../i18n/en";
import { km } from "../../i18n/km";
import type { AuditEntry, AuditFilter } from "../../client/protocol";
import {
  actionChoices, actionLabel, auditCsv, collectAudit, csvField, csvFileName, exportAuditCsv, pageCount, pageList,
  resultCell, REVOKE_AFTER_MS,
} from "./auditModel";

const entry = (over: Partial<AuditEntry> = {}): AuditEntry => ({
  id: 1, at: Date.UTC(2026, 10, 7, 15, 19, 3, 342), actor: "Ann (admin)", action: "lock", targets: "PC 1, PC 2",
  sent: 2, ok: 2, detail: null, ...over,
});

describe("pageList", () => {
  const cases: Array<[number, number, string]> = [
    [1, 10, "1 2 … 10"],
    [5, 10, "1 … 4 5 6 … 10"],
    [10, 10, "1 … 9 10"],
    [3, 10, "1 2 3 4 … 10"],
    [4, 10, "1 … 3 4 5 … 10"],
    [8, 10, "1 … 7 8 9 10"],
    [1, 1, "1"],
    [4, 7, "1 2 3 4 5 6 7"],
    [1, 8, "1 2 … 8"],
  ];
  it.each(cases)("at %i of %i: %s", (current, pages, want) => {
    expect(pageList(current, pages).map((p) => (p === "gap" ? "…" : p)).join(" ")).toBe(want);
  });

  it("counts at least one page, so a total of 0 never loops", () => {
    expect([pageCount(0), pageCount(1), pageCount(50), pageCount(51), pageCount(120)]).toEqual([1, 1, 1, 2, 3]);
  });
});

describe("the Result column", () => {
  const cases: Array<[string, number, number, string]> = [
    ["start_class", 3, 3, "none"],
    ["setup", 0, 0, "none"],
    ["watch_outside_class", 1, 1, "none"],
    ["lockout", 0, 0, "none"],
    ["lock", 0, 0, "neutral No PCs reached"],
    ["lock", 5, 5, "success 5 of 5 PCs"],
    ["lock", 5, 3, "warning 3 of 5 PCs"],
    ["message", 5, 0, "danger 0 of 5 PCs"],
    ["share_files", 1, 1, "success 1 of 1 PC"],
  ];
  it.each(cases)("%s sent %i ok %i", (action, sent, ok, want) => {
    const cell = resultCell(en, action, sent, ok);
    expect(cell.kind === "none" ? "none" : `${cell.tone} ${cell.text}`).toBe(want);
  });

  it("names actions by label, or by name when the dictionary has none", () => {
    expect(actionLabel(en, "setup")).toBe("Set up lab");
    expect(actionLabel(km, "setup")).toBe("រៀបចំបន្ទប់");
    expect(actionLabel(en, "brand_new_action")).toBe("brand_new_action");
    expect(actionLabel(en, "toString")).toBe("toString");
  });

  it("offers all 43 actions, sorted by label in the reader's language", () => {
    const english = actionChoices(en, "en-GB");
    expect(english).toHaveLength(43);
    expect(english.slice(0, 3).map((c) => c.label)).toEqual(["Add lab admin", "Add PC", "Add teacher"]);
    const khmer = actionChoices(km, "km-KH").map((c) => c.label);
    expect(khmer).toHaveLength(43);
    expect([...khmer].sort(new Intl.Collator("km-KH").compare)).toEqual(khmer);
  });
});

describe("the summary", () => {
  const cases: Array<[typeof en, number, number, number, string]> = [
    [en, 101, 120, 120, "101–120 of 120"],
    [en, 1, 50, 1234, "1–50 of 1,234"],
    [km, 1, 50, 1234, "1–50 ក្នុងចំណោម 1,234"],
    [en, 1, 50, 1234567, "1–50 of 1,234,567"],
    [en, 1, 1, 999, "1–1 of 999"],
  ];
  it.each(cases)("%#", (d, from, to, total, want) => expect(d.audit.showing(from, to, total)).toBe(want));
});

describe("CSV", () => {
  const fields: Array<[string, string]> = [
    ["plain", "plain"],
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["line\nbreak", '"line\nbreak"'],
    ["lone\rreturn", "lone\rreturn"],
    ["=1+1", "'=1+1"],
    ["+x", "'+x"],
    ["-5", "'-5"],
    ["@a", "'@a"],
    ["\tTab", "'\tTab"],
    ["\rCR", "'\rCR"],
    ['=HYPERLINK("x","y")', `"'=HYPERLINK(""x"",""y"")"`],
    ["a=1", "a=1"],
    ["សួស្ដី (គ្រូ)", "សួស្ដី (គ្រូ)"],
    ["", ""],
  ];
  it.each(fields)("field %j", (value, want) => expect(csvField(value)).toBe(want));

  it("writes a BOM, the header, ISO UTC times with ms, stored texts and no final line feed", () => {
    const text = auditCsv([
      entry({ detail: "=1+1" }),
      entry({ id: 2, at: Date.UTC(2026, 0, 2, 3, 4, 5, 6), actor: "Bo (teacher)", action: "message", targets: "PC 1, PC 2", sent: 2, ok: 1, detail: "hi, all" }),
      entry({ id: 3, action: "no_such_action", actor: "-x", targets: "", sent: 0, ok: 0, detail: null }),
    ]);
    expect(text.startsWith("\uFEFFtime,who,action,pcs,sent,ok,details\n")).toBe(true);
    expect(text.endsWith("\n")).toBe(false);
    expect(text.slice(1).split("\n")).toEqual([
      "time,who,action,pcs,sent,ok,details",
      `2026-11-07T15:19:03.342Z,Ann (admin),lock,"PC 1, PC 2",2,2,'=1+1`,
      `2026-01-02T03:04:05.006Z,Bo (teacher),message,"PC 1, PC 2",2,1,"hi, all"`,
      `2026-11-07T15:19:03.342Z,'-x,no_such_action,,0,0,`,
    ]);
    expect(auditCsv([])).toBe("\uFEFFtime,who,action,pcs,sent,ok,details");
  });

  it("names the file by the UTC date", () => {
    expect(csvFileName(new Date(Date.UTC(2026, 10, 7, 23, 59)))).toBe("lab-audit-2026-11-07.csv");
  });
});

describe("collecting the export", () => {
  const many = (n: number, from = 0) => Array.from({ length: n }, (_, i) => entry({ id: from + i }));

  it("2,500 entries take three requests and write 2,501 lines", async () => {
    const query = vi.fn(async (limit: number, offset: number, _filter: AuditFilter) => ({ entries: many(Math.min(limit, 2500 - offset), offset), total: 2500 }));
    const all = await collectAudit(query, { who: "Ann" });
    expect(query.mock.calls.map((c) => [c[0], c[1], c[2]])).toEqual([
      [1000, 0, { who: "Ann" }], [1000, 1000, { who: "Ann" }], [1000, 2000, { who: "Ann" }],
    ]);
    expect(all).toHaveLength(2500);
    expect(auditCsv(all).split("\n")).toHaveLength(2501);
  });

  it("stops at a short batch, or once the batch's total is reached", async () => {
    const short = vi.fn(async () => ({ entries: many(10), total: 5000 }));
    expect(await collectAudit(short, {})).toHaveLength(10);
    expect(short).toHaveBeenCalledTimes(1);
    const reached = vi.fn(async (_l: number, offset: number) => ({ entries: many(1000, offset), total: 2000 }));
    expect(await collectAudit(reached, {})).toHaveLength(2000);
    expect(reached).toHaveBeenCalledTimes(2);
  });

  it("a failed batch fails the whole export", async () => {
    let n = 0;
    const query = async () => {
      n += 1;
      if (n === 2) throw new Error("The lab didn't answer");
      return { entries: many(1000), total: 3000 };
    };
    await expect(collectAudit(query, {})).rejects.toThrow("The lab didn't answer");
  });
});

describe("the download", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("offers the CSV as a UTF-8 file and revokes its address a minute later", async () => {
    vi.useFakeTimers();
    const blobs: Blob[] = [];
    const create = vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
      blobs.push(b as Blob);
      return "blob:test/1";
    });
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const clicks: Array<{ href: string; download: string }> = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push({ href: this.getAttribute("href") ?? "", download: this.download });
    });
    exportAuditCsv([entry()], new Date(Date.UTC(2026, 10, 7, 1)));
    expect(create).toHaveBeenCalledTimes(1);
    expect(clicks).toEqual([{ href: "blob:test/1", download: "lab-audit-2026-11-07.csv" }]);
    expect(blobs[0].type).toBe("text/csv;charset=utf-8");
    const bytes = new Uint8Array(await blobs[0].arrayBuffer());
    expect([...bytes.slice(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    expect(document.querySelector("a[download]")).toBeNull();
    vi.advanceTimersByTime(REVOKE_AFTER_MS - 1);
    expect(revoke).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(revoke).toHaveBeenCalledWith("blob:test/1");
  });
});
