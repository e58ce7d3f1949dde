import type { ShareView } from "../../../client/protocol";
import type { Dictionary } from "../../../i18n/dictionary";
import { failureText, type Summary } from "../commandResult";

// What a settled share says: who has the files, who gets them at the next
// login, and why the others did not.
export function summarizeShare(d: Dictionary, share: ShareView): Summary {
  const n = share.targets.length;
  const waiting = share.targets.filter((t) => t.status === "waiting").length;
  const reached = waiting + share.targets.filter((t) => t.status === "delivered").length;
  // Grouped by the text the reader sees, in order of first appearance.
  const groups = new Map<string, number>();
  for (const t of share.targets) {
    if (t.status !== "failed") continue;
    const text = failureText(d, t.error ?? "");
    groups.set(text, (groups.get(text) ?? 0) + 1);
  }
  const parts = [...groups].map(([text, count]) => d.result.reason(count, text));
  if (waiting > 0) parts.push(d.files.waiting(waiting));
  const description = parts.length > 0 ? parts.join(" · ") : undefined;
  if (reached === 0) return { tone: "danger", title: d.files.notSent, description };
  if (reached === n) return { tone: waiting > 0 ? "warning" : "success", title: d.files.sent(n), description };
  return { tone: "warning", title: d.files.sentSome(reached, n), description };
}
