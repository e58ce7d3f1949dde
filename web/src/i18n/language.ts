import { en } from "./en";
import { km } from "./km";
import type { Dictionary, Language } from "./dictionary";
import { readText, writeText } from "../prefs";

const dictionaries: Record<Language, Dictionary> = { km, en };

export function isLanguage(v: unknown): v is Language {
  return v === "km" || v === "en";
}

// ?lang= wins for this load and is not stored; then the stored choice; then Khmer.
export function initialLanguage(search: string): Language {
  const fromQuery = new URLSearchParams(search).get("lang");
  if (isLanguage(fromQuery)) return fromQuery;
  const stored = readText("kiv-locale");
  return isLanguage(stored) ? stored : "km";
}

let current: Language = "km";
const listeners = new Set<() => void>();

function applyToDocument(): void {
  if (typeof document !== "undefined") document.documentElement.lang = current;
}

export function startLanguage(search: string): void {
  current = initialLanguage(search);
  applyToDocument();
}

export function getLanguage(): Language {
  return current;
}

export function dict(): Dictionary {
  return dictionaries[current];
}

export function dictionaryFor(lang: Language): Dictionary {
  return dictionaries[lang];
}

export function localeOf(lang: Language): string {
  return lang === "km" ? "km-KH" : "en-GB";
}

export function setLanguage(lang: Language): void {
  if (lang === current) return;
  current = lang;
  applyToDocument();
  writeText("kiv-locale", lang);
  for (const l of [...listeners]) l();
}

export function subscribeLanguage(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
