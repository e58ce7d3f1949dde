// The audit page's pure parts: paging, the result cell and the CSV export.
import type { AuditEntry, AuditFilter } from "../../client/protocol";
import type { Dictionary } from "../../i18n/dictionary";

export const PAGE_SIZE = 50;
export const EXPORT_BATCH = 1000;

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

export type PageLink = number | "gap";

// Every page up to 7; beyond that the first, the last, the current with its
// neighbours, and a gap where pages are left out.
export function pageList(current: number, pages: number): PageLink[] {
  if (pages <= 7) return Array.from({ length: pages }, (_, i) => i + 1);
  const out: PageLink[] = [1];
  if (current > 3) out.push("gap");
  for (let p = Math.max(2, current - 1); p <= Math.min(pages - 1, current + 1); p++) out.push(p);
  if (current < pages - 2) out.push("gap");
  out.push(pages);
  return out;
}

// Actions that reach no PC: their result is a dash whatever was stored.
const NO_PCS = new Set([
  "setup", "add_teacher", "add_admin", "remove_user", "reset_pin", "change_pin", "lockout", "start_class",
  "end_class", "watch_outside_class",
]);

export type ResultCell =
  | { kind: "none" }
  | { kind: "chip"; text: string; tone: "neutral" | "success" | "danger" | "warning" };

export function resultCell(d: Dictionary, action: string, sent: number, ok: number): ResultCell {
  if (NO_PCS.has(action)) return { kind: "none" };
  if (sent === 0) return { kind: "chip", text: d.audit.noneReached, tone: "neutral" };
  const tone = ok === sent ? "success" : ok === 0 ? "danger" : "warning";
  return { kind: "chip", text: d.ofPcs(ok, sent), tone };
}

export function actionLabel(d: Dictionary, action: string): string {
  return Object.prototype.hasOwnProperty.call(d.audit.actions, action) ? d.audit.actions[action] : action;
}

// The action filter's choices, sorted by label in the reader's language.
export function actionChoices(d: Dictionary, locale: string): Array<{ action: string; label: string }> {
  const collator = new Intl.Collator(locale);
  return Object.entries(d.audit.actions)
    .map(([action, label]) => ({ action, label }))
    .sort((a, b) => collator.compare(a.label, b.label));
}

// A spreadsheet runs a cell that starts like a formula, even after spaces, and
// a line break inside a cell can start one too; a leading apostrophe makes it
// text. Every field is quoted, so a reader that splits on ";" instead of ","
// still sees one cell and no new one starting with "=".
const NEEDS_GUARD = /^\s*[=+\-@\t\r]|[\r\n]/;

export function csvField(value: string): string {
  const text = NEEDS_GUARD.test(value) ? `'${value}` : value;
  return `"${text.replace(/"/g, '""')}"`;
}

export const CSV_HEADER = "time,who,action,pcs,sent,ok,details";

// The export's text: a byte order mark, the header (our own words, as they
// are), one line per entry as stored (no translation), no line feed after the
// last line.
export function auditCsv(entries: AuditEntry[]): string {
  const lines = entries.map((e) =>
    [new Date(e.at).toISOString(), e.actor, e.action, e.targets, String(e.sent), String(e.ok), e.detail ?? ""]
      .map(csvField)
      .join(","),
  );
  return `\uFEFF${[CSV_HEADER, ...lines].join("\n")}`;
}

export function csvFileName(now: Date): string {
  return `lab-audit-${now.toISOString().slice(0, 10)}.csv`;
}

type AuditQuery = (limit: number, offset: number, filter: AuditFilter) => Promise<{ entries: AuditEntry[]; total: number }>;

// Every matching entry, in batches, until a short batch or the total is reached.
export async function collectAudit(query: AuditQuery, filter: AuditFilter): Promise<AuditEntry[]> {
  const all: AuditEntry[] = [];
  for (let offset = 0; ; offset += EXPORT_BATCH) {
    const { entries, total } = await query(EXPORT_BATCH, offset, filter);
    all.push(...entries);
    if (entries.length < EXPORT_BATCH || all.length >= total) return all;
  }
}

// The page keeps the address alive for a while: the desktop app starts its
// download only after deciding on the navigation.
export const REVOKE_AFTER_MS = 60_000;

export function exportAuditCsv(entries: AuditEntry[], now = new Date()): void {
  const blob = new Blob([auditCsv(entries)], { type: "text/csv;charset=utf-8" });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = csvFileName(now);
  a.rel = "noopener";
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_AFTER_MS);
}
