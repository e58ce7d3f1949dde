import { describe, expect, it } from "vitest";
import { en } from "../../../i18n/en";
import { km } from "../../../i18n/km";
import type { DeviceView } from "../../../client/protocol";
import { entryLabel, menuGroups, menuHeading } from "./pcMenuModel";
import { suggestPcName } from "./pcNames";
import { infoView } from "./infoRows";
import { removalNotice, unpairEach } from "./RemovePcsDialog";
import { device } from "../../../testing/fakes";

const pc = (id: string, extra: Partial<DeviceView> = {}) => device(id, extra);

// Groups joined by " | "; a disabled entry in parentheses.
function shape(selected: DeviceView[], connected: boolean, admin: boolean): string {
  return menuGroups(selected, connected, admin)
    .map((g) => g.map((e) => (e.enabled ? e.id : `(${e.id})`)).join(" "))
    .join(" | ");
}

describe("the PC menu's entries", () => {
  const online = pc("a");
  const offline = pc("b", { presence: "offline" });
  const missing = pc("m", { presence: "missing" });
  const locked = (id: string, extra = {}) => pc(id, { locked: true, ...extra });
  const cases: Array<[string, DeviceView[], boolean, boolean, string]> = [
    ["one online PC, admin", [online], true, true,
      "view info rename | lock lockWithMessage blank message website sendFiles internetOff blockSites | restart shutdown logOut | remove"],
    ["one online PC, teacher", [online], true, false,
      "view info | lock lockWithMessage blank message website sendFiles internetOff blockSites | restart shutdown logOut"],
    ["one offline PC: what needs an online PC is disabled, Rename, Turn On and removal are not", [offline], true, true,
      "info rename | (lock) (lockWithMessage) (blank) (message) (website) (sendFiles) (internetOff) (blockSites) | wake (restart) (shutdown) (logOut) | remove"],
    ["a PC that is on but not connected counts as not online", [missing], true, true,
      "info rename | (lock) (lockWithMessage) (blank) (message) (website) (sendFiles) (internetOff) (blockSites) | wake (restart) (shutdown) (logOut) | remove"],
    ["disconnected: only Get Info", [online], false, true,
      "(view) info (rename) | (lock) (lockWithMessage) (blank) (message) (website) (sendFiles) (internetOff) (blockSites) | (restart) (shutdown) (logOut) | (remove)"],
    ["disconnected with several PCs: nothing", [online, offline], false, true,
      "(lock) (lockWithMessage) (blank) (message) (website) (sendFiles) (internetOff) (blockSites) | (wake) (restart) (shutdown) (logOut) | (remove)"],
    ["every online one locked with its internet off; an offline one besides", [locked("a", { internet_off: true }), locked("c", { internet_off: true }), offline], true, true,
      "unlock lockWithMessage blank message website sendFiles internetOn blockSites | wake restart shutdown logOut | remove"],
    ["one locked, one not: Lock; one internet off, one not: Turn Internet Off", [locked("a", { internet_off: true }), pc("c")], true, false,
      "lock lockWithMessage blank message website sendFiles internetOff blockSites | restart shutdown logOut"],
    ["a raised hand and a pending power action", [pc("a", { hand: { note: null, since: 1 } }), pc("c", { power: { op: "restart", at: 9 } })], true, false,
      "lock lockWithMessage blank message website sendFiles internetOff blockSites lowerHand | restart shutdown logOut cancelPower"],
    ["a hand or a countdown on an offline PC does not count", [pc("b", { presence: "offline", hand: { note: null, since: 1 }, power: { op: "restart", at: 9 } }), pc("d", { presence: "offline" })], true, true,
      "(lock) (lockWithMessage) (blank) (message) (website) (sendFiles) (internetOff) (blockSites) | wake (restart) (shutdown) (logOut) | remove"],
  ];
  it.each(cases)("%s", (_, selected, connected, admin, want) => {
    expect(shape(selected, connected, admin)).toBe(want);
  });

  it("labels and heading name one PC, else the count", () => {
    const named = pc("a", { name: "PC 4" });
    expect(menuHeading(en, [named])).toBe("PC 4");
    expect(menuHeading(en, [named, pc("b")])).toBe("2 PCs");
    expect(en.menu.label(menuHeading(en, [pc("b")]))).toBe("Actions for b");
    expect(menuHeading(km, [named, pc("b")])).toBe("កុំព្យូទ័រ 2 គ្រឿង");
    const labels: Array<[Parameters<typeof entryLabel>[1], number, string]> = [
      ["remove", 1, "Remove from Lab…"],
      ["remove", 3, "Remove 3 PCs from Lab…"],
      ["wake", 2, "Turn On"],
      ["message", 2, "Send Message…"],
      ["website", 2, "Open Website…"],
      ["sendFiles", 2, "Send Files…"],
      ["lowerHand", 2, "Lower Hand"],
      ["view", 1, "View Screen"],
      ["info", 1, "Get Info"],
      ["rename", 1, "Rename…"],
      ["internetOn", 2, "Turn Internet On"],
      ["cancelPower", 2, "Cancel Restart"],
    ];
    for (const [id, n, text] of labels) expect(entryLabel(en, id, n), id).toBe(text);
  });
});

describe("suggestPcName", () => {
  const named = (...names: Array<string | null>) => names.map((name, i) => pc(`id${i}`, { name, hostname: `host-${i}` }));
  const cases: Array<[string, DeviceView[], string]> = [
    ["PC 1, PC 2, PC4: two of three have the space", named("PC 1", "PC 2", "PC4"), "PC 3"],
    ["PC1, PC 2: a tie gives no space", named("PC1", "PC 2"), "PC3"],
    ["no PC named in that style", named(null, "Teacher", "Lab PC 7"), "PC1"],
    ["no PCs at all", [], "PC1"],
    ["case is ignored and names are trimmed", named(" pc 1 ", "Pc 2", "PC  3"), "PC 3"],
    ["the lowest free number fills a gap", named("PC 2", "PC 3"), "PC 1"],
    ["a hostname counts for an unnamed PC", [pc("x", { name: null, hostname: "pc1" }), pc("y", { name: "PC2" })], "PC3"],
    ["only the whole name matches", named("PC 1a", "my PC 2", "PC-3", "PC\t4"), "PC1"],
    ["numbering starts at 1, though PC 0 counts for the space", named("PC 0"), "PC 1"],
    ["leading zeros read as the number", named("PC 01", "PC 002"), "PC 3"],
  ];
  it.each(cases)("%s", (_, devices, want) => expect(suggestPcName(devices)).toBe(want));
});

describe("Get Info rows", () => {
  const now = 1_700_000_000_000;
  const rows = (x: DeviceView, d = en) => infoView(d, x, now).rows.map((r) => [r.label, r.value]);

  it("an online PC with everything", () => {
    const x = pc("dev-1", {
      name: "PC 4", hostname: "lab-pc-04", user: "sok", app: "Firefox", locked: true, internet_off: true,
      blocked: ["youtube.com", "tiktok.com"], user_admin: true, mem_used_mb: 3072, mem_total_mb: 8192, cpu_percent: 12.6,
      os: "Windows 11", hardware: { maker: "Dell", model: "OptiPlex 3080", serial: "SN123" }, agent_version: "0.1.10",
      student_app: false,
    });
    expect(rows(x)).toEqual([
      ["PC name", "PC 4"],
      ["Computer name", "lab-pc-04"],
      ["Student", "sok"],
      ["Status", "Locked"],
      ["Open app", "Firefox"],
      ["Internet", "Off (teacher)"],
      ["Blocked websites", "youtube.com, tiktok.com"],
      ["Student account", "Administrator"],
      ["Memory", "3.0 GB of 8.0 GB used"],
      ["Processor", "13% busy"],
      ["System", "Windows 11"],
      ["Hardware", "Dell OptiPlex 3080"],
      ["Serial number", "SN123"],
      ["Talvek Kiv", "Agent 0.1.10"],
      ["Student app", "Not running"],
      ["Device ID", "dev-1"],
    ]);
    expect(infoView(en, x, now)).toMatchObject({ studentAppNote: true, adminWarning: true });
  });

  it("an online PC with nobody logged in and odd numbers", () => {
    const x = pc("dev-2", { user: null, app: null, cpu_percent: null, mem_total_mb: 0, hardware: null, student_app: false });
    expect(rows(x)).toEqual([
      ["PC name", "dev-2"],
      ["Student", "Nobody logged in"],
      ["Status", "Online"],
      ["Open app", "None"],
      ["Internet", "On"],
      ["Memory", "—"],
      ["Processor", "—"],
      ["System", "Linux"],
      ["Hardware", "Not known"],
      ["Serial number", "—"],
      ["Talvek Kiv", "Agent 1.0"],
      ["Student app", "—"],
      ["Device ID", "dev-2"],
    ]);
    expect(infoView(en, x, now)).toMatchObject({ studentAppNote: false, adminWarning: false });
  });

  it("offline and missing PCs show what is known, with dashes for the rest", () => {
    const gone = pc("dev-3", {
      presence: "offline", user: "sok", app: "Firefox", last_seen: now - 180_000, user_admin: true, internet_off: true,
      hardware: { maker: "", model: "X1", serial: null }, student_app: true,
    });
    expect(rows(gone)).toEqual([
      ["PC name", "dev-3"],
      ["Student", "sok"],
      ["Status", "Offline · last seen 3 min ago"],
      ["Open app", "—"],
      ["Internet", "—"],
      ["Memory", "—"],
      ["Processor", "—"],
      ["System", "Linux"],
      ["Hardware", "X1"],
      ["Serial number", "—"],
      ["Talvek Kiv", "Agent 1.0"],
      ["Student app", "—"],
      ["Device ID", "dev-3"],
    ]);
    expect(infoView(en, gone, now)).toMatchObject({ studentAppNote: false, adminWarning: false });
    const status = (x: DeviceView, d = en) => infoView(d, x, now).rows.find((r) => r.label === d.info.status)?.value;
    expect(status(pc("s", { presence: "offline", last_seen: now - 10_000 }))).toBe("Offline · last seen just now");
    expect(status(pc("s", { presence: "offline", last_seen: now + 60_000 }))).toBe("Offline · last seen just now");
    expect(status(pc("s", { presence: "offline", last_seen: now - 7_200_000 }), km)).toBe("ក្រៅបណ្ដាញ · ឃើញចុងក្រោយ 2 ម៉ោងមុន");
    expect(status(pc("s", { presence: "missing" }))).toBe("On, Talvek Kiv not running");
  });
});

describe("removing PCs", () => {
  it("one unpair at a time, going on after a failure", async () => {
    const calls: string[] = [];
    let inFlight = 0;
    const unpair = async (id: string) => {
      inFlight += 1;
      expect(inFlight).toBe(1);
      calls.push(id);
      await Promise.resolve();
      inFlight -= 1;
      if (id === "b") throw new Error("Could not save the PC name.");
    };
    const result = await unpairEach(unpair, ["a", "b", "c"]);
    expect(calls).toEqual(["a", "b", "c"]);
    expect(result).toEqual({ total: 3, ok: 2, failures: ["Could not save the PC name."] });
    expect(removalNotice(en, result)).toEqual({ tone: "danger", title: "2 of 3 PCs removed", description: "Could not save the PC name." });
    expect(removalNotice(km, result).title).toBe("បានដក 2 ក្នុងចំណោម កុំព្យូទ័រ 3 គ្រឿង");
  });

  it("all removed, and the first of several failures is the one told", async () => {
    expect(removalNotice(en, await unpairEach(async () => {}, ["a"]))).toEqual({ tone: "success", title: "1 PC removed" });
    const r = await unpairEach(async (id) => {
      throw new Error(`no ${id}`);
    }, ["a", "b"]);
    expect(removalNotice(en, r)).toEqual({ tone: "danger", title: "0 of 2 PCs removed", description: "no a" });
  });
});
