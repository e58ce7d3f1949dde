import { describe, expect, it } from "vitest";
import { compareVersions } from "./compareVersions";

describe("compareVersions", () => {
  const cases: Array<[string, string, number]> = [
    ["1.2.10", "1.2.9", 1],
    ["1.2.10", "1.2.10", 0],
    ["1.2.10", "1:0.1", -1],
    ["0.1.3-2", "0.1.3", 1],
    ["0.1.3", "0.1.3-0", 0],
    ["0.1.10", "0.1.9", 1],
    ["1.0", "1.0.0", 0],
    ["1.0.1", "1.0", 1],
    ["2:1.0+b3", "2:1.0", 0],
    ["2:1.0+3", "2:1.0", 1],
    ["1.0_2", "1.0.1", 1],
    ["1.2.3-x", "1.2.3", 0],
    ["", "0", 0],
    ["abc", "0.0", 0],
    ["1:", "0:9", 1],
    ["-", "", 0],
    ["0.1.0-sim", "0.1.0", 0],
  ];
  it.each(cases)("%j against %j", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b)) || 0).toBe(sign);
    expect(Math.sign(compareVersions(b, a)) || 0).toBe(-sign || 0);
  });

  it("an offer of 1.2.10 finds one older PC among 1.2.9, 1.2.10 and 1:0.1", () => {
    expect(["1.2.9", "1.2.10", "1:0.1"].filter((v) => compareVersions("1.2.10", v) > 0)).toEqual(["1.2.9"]);
  });
});
