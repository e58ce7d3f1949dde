import { describe, expect, it } from "vitest";
import { readToken, writeToken } from "./sessionToken";

const KEY = "kiv-control-session";
const A = "ws://127.0.0.1:7400/console";
const B = "ws://10.0.0.9:7400/console";

describe("session token", () => {
  it("lives in session storage only, and an empty token removes it", () => {
    writeToken(A, "abc");
    expect(sessionStorage.getItem(KEY)).not.toBeNull();
    expect(localStorage.length).toBe(0);
    expect(readToken(A)).toBe("abc");
    writeToken(A, "");
    expect(sessionStorage.getItem(KEY)).toBeNull();
    expect(readToken(A)).toBeNull();
  });

  // [what, tokens written as [hub, token] in order, hub asked, token answered]
  const table: Array<[string, Array<[string, string | null]>, string, string | null]> = [
    ["the hub that issued it", [[A, "t-a"]], A, "t-a"],
    ["another port of the same host", [[A, "t-a"]], "ws://127.0.0.1:7401/console", null],
    ["another host", [[A, "t-a"]], B, null],
    ["another path", [[A, "t-a"]], "ws://127.0.0.1:7400/other", null],
    ["wss: for a token given over ws:", [[A, "t-a"]], "wss://127.0.0.1:7400/console", null],
    ["the same address spelt otherwise", [["WS://Hub.Test:80/console", "t-h"]], "ws://hub.test/console", "t-h"],
    ["a user name smuggled before the host", [[A, "t-a"]], "ws://127.0.0.1:7400@evil.test/console", null],
    ["each hub keeps its own", [[A, "t-a"], [B, "t-b"]], A, "t-a"],
    ["a newer token replaces the older", [[A, "t-a"], [A, "t-a2"]], A, "t-a2"],
    ["forgetting one hub keeps the other's", [[A, "t-a"], [B, "t-b"], [B, null]], A, "t-a"],
    ["a forgotten token is gone", [[A, "t-a"], [B, "t-b"], [A, ""]], A, null],
  ];
  it.each(table)("%s", (_what, writes, hub, want) => {
    for (const [h, t] of writes) writeToken(h, t);
    expect(readToken(hub)).toBe(want);
  });

  // Values that name no hub resume nowhere.
  const stored: Array<[string, string]> = [
    ["an older plain token", "abc"],
    ["not JSON", "{"],
    ["a list", JSON.stringify(["abc"])],
    ["a token that is not text", JSON.stringify({ [A]: 42 })],
    ["an empty token", JSON.stringify({ [A]: "" })],
  ];
  it.each(stored)("%s reads as no token, and the next write replaces it", (_what, value) => {
    sessionStorage.setItem(KEY, value);
    expect(readToken(A)).toBeNull();
    writeToken(B, "t-b");
    expect([readToken(A), readToken(B)]).toEqual([null, "t-b"]);
  });

  it("storage that throws reads as no token and drops writes", () => {
    const original = Object.getOwnPropertyDescriptor(window, "sessionStorage");
    Object.defineProperty(window, "sessionStorage", { get: () => { throw new Error("denied"); }, configurable: true });
    try {
      expect(() => writeToken(A, "abc")).not.toThrow();
      expect(readToken(A)).toBeNull();
    } finally {
      if (original) Object.defineProperty(window, "sessionStorage", original);
    }
  });
});
