import type { Dictionary } from "../i18n/dictionary";

// How long ago a time was, in whole seconds that never go below 0 (a clock
// ahead of ours reads "Just now"), then minutes, then hours, each rounded.
export function timeAgo(d: Dictionary, time: number, now: number): string {
  const seconds = Math.max(0, Math.round((now - time) / 1000));
  if (seconds < 45) return d.ago.now;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return d.ago.minutes(minutes);
  return d.ago.hours(Math.round(minutes / 60));
}
