import { readText, writeText } from "../prefs";
import { shell } from "./bridge";

export type ThemeChoice = "system" | "light" | "dark";

const QUERY = "(prefers-color-scheme: dark)";
let choice: ThemeChoice = "system";
let media: MediaQueryList | null = null;
const listeners = new Set<() => void>();

function readChoice(): ThemeChoice {
  const t = readText("kiv-theme");
  return t === "light" || t === "dark" || t === "system" ? t : "system";
}

function systemDark(): boolean {
  return !!media && media.matches;
}

function apply(): void {
  const dark = choice === "dark" || (choice === "system" && systemDark());
  const root = document.documentElement;
  root.classList.toggle("dark", dark);
  root.style.colorScheme = dark ? "dark" : "light";
  shell()?.setTheme(choice === "system" ? null : choice);
}

function onSystemChange(): void {
  if (choice === "system") apply();
}

export function startTheme(): void {
  choice = readChoice();
  try {
    media = window.matchMedia ? window.matchMedia(QUERY) : null;
  } catch {
    media = null;
  }
  media?.addEventListener?.("change", onSystemChange);
  apply();
}

export function getTheme(): ThemeChoice {
  return choice;
}

export function setTheme(next: ThemeChoice): void {
  choice = next;
  writeText("kiv-theme", next);
  apply();
  for (const l of [...listeners]) l();
}

export function subscribeTheme(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
