import { describe, expect, it } from "vitest";

describe("the maker's address at build time", () => {
  it("takes only an absolute https address; unset or empty is the default", async () => {
    const { makerUrl, DEFAULT_MAKER_URL, BUILD_TIME } = await import("./buildSettings");
    expect(BUILD_TIME).toBe("2026-11-07T15:19:03.342Z");
    expect(makerUrl(undefined)).toBe(DEFAULT_MAKER_URL);
    expect(makerUrl("")).toBe("https://talvek-kiv.org");
    expect(makerUrl("https://school.example/kiv")).toBe("https://school.example/kiv");
    for (const bad of ["http://talvek-kiv.org", "talvek-kiv.org", "javascript:alert(1)", "https://", "file:///etc/passwd", " "]) {
      expect(() => makerUrl(bad), bad).toThrow(/KIV_MAKER_URL/);
    }
  });
});
