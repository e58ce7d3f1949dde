import type { Language } from "./dictionary";

const KM_MONTHS = ["មករា", "កុម្ភៈ", "មីនា", "មេសា", "ឧសភា", "មិថុនា", "កក្កដា", "សីហា", "កញ្ញា", "តុលា", "វិច្ឆិកា", "ធ្នូ"];

const two = (n: number) => String(n).padStart(2, "0");

// Making a formatter costs far more than using one, and the lab screen's class line formats on every render.
const formatters = new Map<string, Intl.DateTimeFormat>();
function english(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = JSON.stringify(options);
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat("en-GB", options);
    formatters.set(key, f);
  }
  return f;
}

export function formatDate(lang: Language, ms: number): string {
  const d = new Date(ms);
  if (lang === "km") return `${d.getDate()} ${KM_MONTHS[d.getMonth()]} ${d.getFullYear()}`;
  return english({ dateStyle: "medium" }).format(d);
}

export function formatTime(lang: Language, ms: number): string {
  const d = new Date(ms);
  if (lang === "km") return `${two(d.getHours())}:${two(d.getMinutes())}`;
  return english({ timeStyle: "short" }).format(d);
}

export function formatDateTime(lang: Language, ms: number): string {
  if (lang === "km") return `${formatDate(lang, ms)} · ${formatTime(lang, ms)}`;
  return english({ dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));
}
