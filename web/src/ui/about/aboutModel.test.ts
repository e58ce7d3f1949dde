import { describe, expect, it } from "vitest";
import { aboutText, agentVersions, hubPlace, type AboutFacts } from "./aboutModel";
import { device } from "../../testing/fakes";

describe("About", () => {
  const pc = (id: string, agent_version: string) => device(id, { agent_version });

  it("lists agent versions newest first with ? last", () => {
    expect(agentVersions([pc("a", "0.1.9"), pc("b", ""), pc("c", "0.1.10"), pc("d", "0.1.9")])).toEqual([
      { version: "0.1.10", count: 1 }, { version: "0.1.9", count: 2 }, { version: "?", count: 1 },
    ]);
    expect(agentVersions([])).toEqual([]);
  });

  const places: Array<[string, string | null]> = [
    ["ws://127.0.0.1:7400/console", null],
    ["ws://localhost:7400/console", null],
    ["ws://[::1]:7400/console", null],
    ["ws://127.0.0.2:7412/console", "127.0.0.2:7412"],
    ["wss://lab.school.example/console", "lab.school.example"],
    ["not a url", null],
  ];
  it.each(places)("in a browser, %s is %s", (url, want) => expect(hubPlace(null, false, url)).toBe(want));

  it("in the app, the lab link decides", () => {
    const url = "ws://127.0.0.1:7400/console";
    expect(hubPlace(null, true, url)).toBeNull();
    expect(hubPlace({ state: "local" }, true, url)).toBeNull();
    expect(hubPlace({ state: "connected", hub: "192.0.2.10:7400" }, true, url)).toBe("192.0.2.10:7400");
    expect(hubPlace({ state: "connected", hub: "192.0.2.10:7400" }, true, "ws://10.1.1.1:7400/console")).toBe("192.0.2.10:7400");
  });

  const facts: AboutFacts = {
    version: "0.1.10", buildTime: "2026-11-07T15:19:03.342Z", inApp: false, userAgent: "UA/1", hubVersion: "0.1.10",
    place: null, labName: "Lab 2", versions: [{ version: "0.1.10", count: 2 }, { version: "?", count: 1 }],
  };
  it("copies five lines", () => {
    expect(aboutText(facts)).toBe([
      "Talvek Kiv 0.1.10 (2026-11-07T15:19:03.342Z)",
      "Browser · UA/1",
      "Lab hub 0.1.10 · this computer · protocol 1",
      "Lab: Lab 2",
      "Student PCs: 0.1.10 × 2, ? × 1",
    ].join("\n"));
    expect(aboutText({ ...facts, inApp: true, hubVersion: "", place: "192.0.2.10:7400", versions: [] }).split("\n").slice(1)).toEqual([
      "Desktop app · UA/1",
      "Lab hub unknown · 192.0.2.10:7400 · protocol 1",
      "Lab: Lab 2",
      "Student PCs: none",
    ]);
  });
});
