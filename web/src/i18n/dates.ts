import type { Language } from "./dictionary";

const KM_MONTHS = ["មករា", "កុម្ភៈ", "មីនា", "មេសា", "ឧសភា", "មិថុនា", "កក្កដា", "សីហា", "កញ្ញា", "តុលា", "វិច្ឆិកា", "ធ្នូ"];

const two = (n: number) => String(n).padStart(2, "0");

export function formatDate(lang: Language, ms: number): string {
  const d = new Date(ms);
  if (lang === "km") return `${d.getDate()} ${KM_MONTHS[d.getMonth()]} ${d.getFullYear()}`;
  return new Intl.DateTimeFormat("en-GB", { dateStyle: "medium" }).format(d);
}

export function formatTime(lang: Language, ms: number): string {
  const d = new Date(ms);
  if (lang === "km") return `${two(d.getHours())}:${two(d.getMinutes())}`;
  return new Intl.DateTimeFormat("en-GB", { timeStyle: "short" }).format(d);
}

export function formatDateTime(lang: Language, ms: number): string {
  if (lang === "km") return `${formatDate(lang, ms)} · ${formatTime(lang, ms)}`;
  return new Intl.DateTimeFormat("en-GB", { dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));
}
