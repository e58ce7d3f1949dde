import { describe, expect, it } from "vitest";
import { en } from "../src/i18n/en";
import { compareVersions } from "../src/ui/compareVersions";
import { checkPin, initialOf, pinDialogError } from "../src/ui/accounts/pinRules";
import { aboutText, agentVersions, hubPlace, type AboutFacts } from "../src/ui/about/aboutModel";
import { placeInOrder, roomLayout, stepped, type RoomOps } from "../src/ui/lab/roomModel";
import type { DeviceView, Room, Seat } from "../src/client/protocol";
import { device } from "./fakes";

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

describe("checkPin", () => {
  const cases: Array<[string, string | null]> = [
    ["12345", "tooShort"],
    ["", "tooShort"],
    ["😀😀😀", "tooEasy"],
    ["😀😀x😀", null],
    ["😀😀", "tooShort"],
    ["a".repeat(64).replace(/a$/, "b"), null],
    ["x".repeat(65), "tooLong"],
    ["ab".repeat(33), "tooLong"],
    ["111111", "tooEasy"],
    ["aaaaaaaa", "tooEasy"],
    ["😀😀😀😀😀😀", "tooEasy"],
    ["123456", "tooEasy"],
    ["654321", "tooEasy"],
    ["000000", "tooEasy"],
    ["1234567", null],
    ["0000001", null],
    ["246813", null],
  ];
  it.each(cases)("%j gives %s", (pin, want) => expect(checkPin(pin)).toBe(want));

  it("the dialog asks the extra check first, then the PIN rule, then an exact match", () => {
    const name = (text: string) => () => (text.trim() === "" ? en.teachers.enterName : null);
    expect(pinDialogError(en, "1", "2", name("   "))).toBe("Enter their name.");
    expect(pinDialogError(en, "1", "2", name("Bo"))).toBe("Use at least 6 digits or letters.");
    expect(pinDialogError(en, "aaaaaa", "aaaaaa", undefined)).toBe("Too easy to guess.");
    expect(pinDialogError(en, "Secret1", "secret1", undefined)).toBe("PINs don't match.");
    expect(pinDialogError(en, "Secret1", "Secret1", undefined)).toBeNull();
    expect(pinDialogError(en, "y".repeat(65), "y".repeat(65), undefined)).toBe("Use at most 64 characters.");
  });

  it("the badge's initial is a whole code point", () => {
    expect([initialOf("ann"), initialOf("  bo"), initialOf(""), initialOf("😀x"), initialOf("<b>x")]).toEqual(["A", "B", "?", "😀", "<"]);
  });
});

describe("About", () => {
  const pc = (id: string, agent_version: string) => device(id, { agent_version }) as DeviceView;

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

describe("placeInOrder", () => {
  const pcs = (n: number) =>
    Array.from({ length: n }, (_, i) => device(`id-${String(n - i).padStart(2, "0")}`, { hostname: `PC ${i + 1}` }) as DeviceView);

  function recorder(failAt = -1) {
    const calls: string[] = [];
    const ops: RoomOps = {
      setRoom: async (rows, cols) => {
        calls.push(`room ${rows}x${cols}`);
      },
      setSeat: async (id, seat: Seat | null) => {
        if (calls.length === failAt) throw new Error("Could not save the room.");
        calls.push(`${id}@${seat ? `${seat.row},${seat.col}` : "off"}`);
      },
    };
    return { calls, ops };
  }

  it("30 PCs in 4 rows of 6: five rows first, then one seat each in order from the front left", async () => {
    const devices = pcs(30);
    const room: Room = { rows: 4, cols: 6, seats: [] };
    const { calls, ops } = recorder();
    const out = await placeInOrder(room, roomLayout(room, devices).unplaced, 0, ops);
    expect(out).toEqual({ kind: "placed", count: 30 });
    expect(calls).toHaveLength(31);
    expect(calls[0]).toBe("room 5x6");
    expect(calls.slice(1, 3)).toEqual(["id-30@0,0", "id-29@0,1"]);
    expect(calls[30]).toBe("id-01@4,5");
    expect(en.room.placed(30)).toBe("30 PCs placed. Drag any that sit elsewhere.");
  });

  it("80 PCs at 6 a row need 14 rows: nothing is sent", async () => {
    const devices = pcs(80);
    const room: Room = { rows: 4, cols: 6, seats: [] };
    const { calls, ops } = recorder();
    expect(await placeInOrder(room, devices, 0, ops)).toEqual({ kind: "noRoom", unplaced: 80 });
    expect(calls).toEqual([]);
    expect(en.room.noRoom(80)).toBe("Too few desks for 80 PCs. Add desks per row first.");
  });

  it("keeps the rows when they suffice and skips desks taken before the run", async () => {
    const devices = pcs(3);
    const room: Room = { rows: 2, cols: 2, seats: [{ device_id: "id-03", seat: { row: 0, col: 1 } }] };
    const layout = roomLayout(room, devices);
    const { calls, ops } = recorder();
    expect(await placeInOrder(room, layout.unplaced, layout.placed.size, ops)).toEqual({ kind: "placed", count: 2 });
    expect(calls).toEqual(["id-02@0,0", "id-01@1,0"]);
  });

  it("stops at the first failure; the PCs placed before it stay", async () => {
    const { calls, ops } = recorder(3);
    const room: Room = { rows: 1, cols: 5, seats: [] };
    expect(await placeInOrder(room, pcs(5), 0, ops)).toEqual({ kind: "failed", error: "Could not save the room.", placed: 3 });
    expect(calls).toHaveLength(3);
  });

  it("draws a seat once and only inside the room; the rest are unplaced", () => {
    const devices = pcs(4);
    const room: Room = {
      rows: 2, cols: 2, seats: [
        { device_id: "id-04", seat: { row: 0, col: 0 } },
        { device_id: "id-03", seat: { row: 0, col: 0 } },
        { device_id: "id-02", seat: { row: 2, col: 0 } },
        { device_id: "gone", seat: { row: 1, col: 1 } },
        { device_id: "id-04", seat: { row: 1, col: 0 } },
      ],
    };
    const layout = roomLayout(room, devices);
    expect([...layout.seats.entries()].map(([k, x]) => `${k}=${x.id}`)).toEqual(["0:0=id-04"]);
    expect(layout.unplaced.map((x) => x.id)).toEqual(["id-03", "id-02", "id-01"]);
  });

  it("steppers stay within 1 to 12", () => {
    expect([stepped(1, -1), stepped(1, 1), stepped(12, 1), stepped(12, -1)]).toEqual([null, 2, null, 11]);
  });
});
