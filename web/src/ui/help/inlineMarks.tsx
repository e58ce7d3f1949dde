import type { ReactNode } from "react";

// The guide's inline marks: `code`, **bold** and *italics*. A mark without its
// closing partner stays literal, and nothing in a text is ever read as HTML.
export type Mark =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "strong"; parts: Mark[] }
  | { kind: "em"; parts: Mark[] };

function closing(text: string, from: number, mark: string): number {
  for (let i = from; i < text.length; i++) {
    if (mark === "*") {
      // A single star closes only where it is not part of a double one.
      if (text[i] === "*" && text[i + 1] !== "*" && text[i - 1] !== "*") return i;
      if (text[i] === "*" && text[i + 1] === "*") i++;
    } else if (text.startsWith(mark, i)) {
      return i;
    }
  }
  return -1;
}

export function parseMarks(text: string): Mark[] {
  const out: Mark[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push({ kind: "text", text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "`") {
      const end = closing(text, i + 1, "`");
      if (end > i + 1) {
        flush();
        out.push({ kind: "code", text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    } else if (c === "*" && text[i + 1] === "*") {
      const end = closing(text, i + 2, "**");
      if (end > i + 2) {
        flush();
        out.push({ kind: "strong", parts: parseMarks(text.slice(i + 2, end)) });
        i = end + 2;
        continue;
      }
      // An unbalanced double star stays as written, both stars.
      plain += "**";
      i += 2;
      continue;
    } else if (c === "*") {
      const end = closing(text, i + 1, "*");
      if (end > i + 1) {
        flush();
        out.push({ kind: "em", parts: parseMarks(text.slice(i + 1, end)) });
        i = end + 1;
        continue;
      }
    }
    plain += c;
    i++;
  }
  flush();
  return out;
}

function render(parts: Mark[], key: string): ReactNode[] {
  return parts.map((m, i) => {
    const k = `${key}.${i}`;
    switch (m.kind) {
      case "text": return m.text;
      case "code": return <code key={k} className="guide-code" lang="en" translate="no">{m.text}</code>;
      case "strong": return <strong key={k}>{render(m.parts, k)}</strong>;
      case "em": return <em key={k}>{render(m.parts, k)}</em>;
    }
  });
}

export function Marked({ text }: { text: string }) {
  return <>{render(parseMarks(text), "m")}</>;
}
