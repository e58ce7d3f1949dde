// The web-address rules the hub applies, repeated here so that the forms can
// say what is wrong before anything is sent. The hub stays the judge.

export const MAX_SITES = 50;

// Characters with the Unicode White_Space property (String.prototype.trim
// differs: it keeps U+0085 and removes U+FEFF).
const EDGE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;
export function trimSpace(text: string): string {
  return text.replace(EDGE_SPACE, "");
}

const DOUBLE_SCHEME = /^https?:\/\/(?=https?:\/\/)/i;
const ANY_SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;
const WEB_ADDRESS = /^https?:\/\/[^ /]/i;

export function normalizeWebAddress(text: string): string {
  let t = trimSpace(text).replace(DOUBLE_SCHEME, "");
  // "site:8080" counts as having a scheme, so it is refused rather than sent as https://site:8080.
  if (t && !ANY_SCHEME.test(t)) t = `https://${t}`;
  return t;
}

// An address the form may send: http:// or https:// followed by a host.
export function isWebAddress(url: string): boolean {
  return WEB_ADDRESS.test(url);
}

const LABEL = /^[a-z0-9-]{1,63}$/;

export function isSiteName(name: string): boolean {
  if (name.length < 1 || name.length > 253) return false;
  const labels = name.split(".");
  if (labels.length < 2) return false;
  for (const l of labels) {
    if (!LABEL.test(l) || l.startsWith("-") || l.endsWith("-")) return false;
  }
  return !/^[0-9]+$/.test(labels[labels.length - 1]);
}

function cutAt(text: string, chars: string[]): string {
  let end = text.length;
  for (const c of chars) {
    const i = text.indexOf(c);
    if (i >= 0 && i < end) end = i;
  }
  return text.slice(0, end);
}

function dropPrefix(text: string, prefix: string): string {
  return text.startsWith(prefix) ? text.slice(prefix.length) : text;
}

// The bare website name a piece of text stands for, or null.
export function normalizeSite(text: string): string | null {
  // Only A-Z are lowered: toLowerCase would turn the Kelvin sign into "k", a name the hub never finds.
  let t = trimSpace(text).replace(/[A-Z]/g, (c) => c.toLowerCase());
  t = dropPrefix(dropPrefix(t, "https://"), "http://");
  t = cutAt(t, ["/", "?", "#"]);
  const at = t.lastIndexOf("@");
  if (at >= 0) t = t.slice(at + 1);
  t = cutAt(t, [":"]);
  t = t.replace(/\.+$/, "");
  t = dropPrefix(dropPrefix(t, "*."), "www.");
  return isSiteName(t) ? t : null;
}

export function sitePieces(text: string): string[] {
  return text.split(/[\r\n,]/).map(trimSpace).filter((p) => p !== "");
}

export type SitesCheck =
  | { ok: true; sites: string[] }
  | { ok: false; problem: "invalid"; pieces: string[] }
  | { ok: false; problem: "tooMany" | "none" };

export function checkSites(text: string): SitesCheck {
  const bad: string[] = [];
  const sites: string[] = [];
  for (const piece of sitePieces(text)) {
    const name = normalizeSite(piece);
    if (name === null) bad.push(piece);
    else if (!sites.includes(name)) sites.push(name);
  }
  if (bad.length > 0) return { ok: false, problem: "invalid", pieces: bad };
  if (sites.length > MAX_SITES) return { ok: false, problem: "tooMany" };
  if (sites.length === 0) return { ok: false, problem: "none" };
  return { ok: true, sites };
}

// The valid names among what is typed, for the quick-add buttons.
export function validSites(text: string): Set<string> {
  const out = new Set<string>();
  for (const piece of sitePieces(text)) {
    const name = normalizeSite(piece);
    if (name) out.add(name);
  }
  return out;
}

// Appends a site on a new line, dropping blank lines.
export function appendSite(text: string, site: string): string {
  return [...text.split(/\r?\n/).filter((l) => trimSpace(l) !== ""), site].join("\n");
}

export const QUICK_SITES = ["youtube.com", "facebook.com", "tiktok.com", "instagram.com", "roblox.com"];
