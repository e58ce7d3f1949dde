import { describe, expect, it } from "vitest";
import { en } from "../i18n/en";
import { km } from "../i18n/km";
import { timeAgo } from "./timeAgo";

describe("timeAgo", () => {
  const now = 1_700_000_000_000;
  const cases: Array<[number, string, string]> = [
    [0, "Just now", "អម្បាញ់មិញ"],
    [44_000, "Just now", "អម្បាញ់មិញ"],
    [44_499, "Just now", "អម្បាញ់មិញ"],
    [44_500, "1 min ago", "1 នាទីមុន"],
    [45_000, "1 min ago", "1 នាទីមុន"],
    [89_000, "1 min ago", "1 នាទីមុន"],
    [90_000, "2 min ago", "2 នាទីមុន"],
    [3_569_000, "59 min ago", "59 នាទីមុន"],
    [3_570_000, "1 h ago", "1 ម៉ោងមុន"],
    [5_370_000, "2 h ago", "2 ម៉ោងមុន"],
    [86_400_000, "24 h ago", "24 ម៉ោងមុន"],
    // a time ahead of this clock
    [-5_000, "Just now", "អម្បាញ់មិញ"],
    [-10_000_000, "Just now", "អម្បាញ់មិញ"],
  ];
  it.each(cases)("%i ms ago", (ago, english, khmer) => {
    expect(timeAgo(en, now - ago, now)).toBe(english);
    expect(timeAgo(km, now - ago, now)).toBe(khmer);
  });
});
