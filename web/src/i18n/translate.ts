import type { Dictionary } from "./dictionary";

// A text written by the hub, in the reader's language. Unknown texts pass unchanged.
export function translateHubText(d: Dictionary, text: string): string {
  if (Object.prototype.hasOwnProperty.call(d.hub, text)) return d.hub[text];
  for (const [pattern, render] of d.hubPatterns) {
    const m = pattern.exec(text);
    if (m && m[0] === text) return render(...m.slice(1));
  }
  return text;
}
