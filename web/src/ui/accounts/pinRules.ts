import type { Dictionary } from "../../i18n/dictionary";

export type PinProblem = "tooShort" | "tooLong" | "tooEasy";

const EASY = new Set(["123456", "654321", "000000"]);

// The page's own PIN rule, on the text as typed; lengths in UTF-16 units as
// the field counts them. The hub checks again with its own rule and texts.
export function checkPin(pin: string): PinProblem | null {
  if (pin.length < 6) return "tooShort";
  if (pin.length > 64) return "tooLong";
  const chars = [...pin];
  if (chars.every((c) => c === chars[0]) || EASY.has(pin)) return "tooEasy";
  return null;
}

// What the dialog says before it sends anything: the extra check first, then
// the PIN rule, then the confirmation, compared exactly.
export function pinDialogError(
  d: Dictionary,
  pin: string,
  confirm: string,
  extra: (() => string | null) | undefined,
): string | null {
  const first = extra?.() ?? null;
  if (first) return first;
  const problem = checkPin(pin);
  if (problem) return d.pin[problem];
  if (confirm !== pin) return d.pin.differ;
  return null;
}

// The first character of a name, whole code point, in upper case.
export function initialOf(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : "?";
}
