import { describe, expect, it } from "vitest";
import { checkSites, isSiteName, isWebAddress, normalizeSite, normalizeWebAddress, appendSite, validSites, QUICK_SITES } from "./webAddress";

describe("normalizeWebAddress", () => {
  // [typed, normalised, accepted by the form]
  const cases: Array<[string, string, boolean]> = [
    ["https://https://example.com", "https://example.com", true],
    ["https://http://example.com", "http://example.com", true],
    ["HTTP://HTTPS://example.com", "HTTPS://example.com", true],
    ["https://https://https://x.com", "https://https://x.com", true],
    ["example.com", "https://example.com", true],
    ["  example.com/a b  ", "https://example.com/a b", true],
    ["ftp://x", "ftp://x", false],
    ["site:8080", "site:8080", false],
    ["example.com:8080", "example.com:8080", false],
    ["https://", "https://", false],
    ["https:///path", "https:///path", false],
    ["https:// x.com", "https:// x.com", false],
    ["", "", false],
    ["   ", "", false],
    ["HTTPS://Example.com", "HTTPS://Example.com", true],
    ["localhost:5173/x", "localhost:5173/x", false],
  ];
  it.each(cases)("%j gives %j (accepted: %s)", (typed, want, accepted) => {
    const url = normalizeWebAddress(typed);
    expect(url).toBe(want);
    expect(isWebAddress(url)).toBe(accepted);
  });
});

describe("normalizeSite", () => {
  const cases: Array<[string, string | null]> = [
    ["WWW.Example.com/path", "example.com"],
    ["*.example.com", "example.com"],
    ["https://user:pw@www.Example.com:8080/a?b#c", "example.com"],
    ["*.www.example.com...", "example.com"],
    ["http://https://example.com", null],
    ["https://http://example.com", "example.com"],
    ["localhost", null],
    ["www.localhost", null],
    ["1.2.3.4", null],
    ["1.2.3.4a", "1.2.3.4a"],
    ["\u212Aids.com", null],
    ["\u00A0\u0085m.youtube.com\u3000", "m.youtube.com"],
    ["\uFEFFyoutube.com", null],
    ["-bad.com", null],
    ["bad-.com", null],
    [`${"a".repeat(63)}.com`, `${"a".repeat(63)}.com`],
    [`${"a".repeat(64)}.com`, null],
    ["a..com", null],
    ["ÉCOLE.com", null],
  ];
  it.each(cases)("%j gives %j", (typed, want) => expect(normalizeSite(typed)).toBe(want));

  it("a name may be at most 253 characters", () => {
    const name = (n: number) => `${Array.from({ length: n }, () => "a".repeat(9)).join(".")}.com`;
    expect(name(25).length).toBe(253);
    expect(isSiteName(name(25))).toBe(true);
    expect(isSiteName(`a${name(25)}`)).toBe(false);
  });
});

describe("checkSites", () => {
  const fifty = Array.from({ length: 50 }, (_, i) => `site${i}.com`);
  it.each([
    ["one site written two ways", "WWW.Example.com/path\n*.example.com", { ok: true, sites: ["example.com"] }],
    ["commas and blank lines", " a.com ,, b.com\r\n\n a.com ", { ok: true, sites: ["a.com", "b.com"] }],
    ["bad pieces listed as typed", "good.com\nlocalhost, Foo Bar ", { ok: false, problem: "invalid", pieces: ["localhost", "Foo Bar"] }],
    ["50 names", fifty.join("\n"), { ok: true, sites: fifty }],
    ["51 names", [...fifty, "one-more.com"].join("\n"), { ok: false, problem: "tooMany" }],
    ["51 entries, 50 names", [...fifty, "www.site0.com"].join("\n"), { ok: true, sites: fifty }],
    ["nothing", " \n , ", { ok: false, problem: "none" }],
  ] as const)("%s", (_, text, want) => expect(checkSites(text)).toEqual(want));

  it("quick-add offers only sites not yet among the valid entries, and appends on a new line", () => {
    const text = "WWW.YouTube.com\n\nnot a site\n";
    expect(QUICK_SITES.filter((s) => !validSites(text).has(s))).toEqual(["facebook.com", "tiktok.com", "instagram.com", "roblox.com"]);
    expect(appendSite(text, "tiktok.com")).toBe("WWW.YouTube.com\nnot a site\ntiktok.com");
    expect(appendSite("", "tiktok.com")).toBe("tiktok.com");
  });
});
