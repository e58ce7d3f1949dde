import { describe, expect, it } from "vitest";
import type { Dictionary } from "./dictionary";
import { en } from "./en";
import { km } from "./km";

// The buttons and menu items a teacher sees together, by dictionary key. Two of
// them that mean different things in English must not read alike in Khmer, or
// she can press the wrong one.
const SCREENS: Record<string, string[]> = {
  "lab screen": [
    "sidebar.lab", "sidebar.addPcs", "sidebar.audit", "settings.nav", "sidebar.help", "help.title", "about.nav",
    "sidebar.collapse", "sidebar.expand", "sidebar.search", "sidebar.changePin", "sidebar.logOut",
    "settings.themes.system", "settings.themes.light", "settings.themes.dark",
    "lab.grid", "lab.room", "room.arrange", "room.showGrid", "room.selectRow", "lab.setupGuide", "tour.start",
    "lesson.start", "lesson.end",
    "chips.online", "chips.hands", "chips.locked", "chips.offline",
    "bar.clear", "bar.lock", "bar.unlock", "bar.lockOptions", "bar.lockWithMessage", "bar.blank",
    "bar.message.label", "bar.website.label", "bar.internet.label", "bar.internet.off", "bar.internet.on",
    "bar.internet.block", "bar.internet.allowAll", "bar.present.label", "bar.present.fullScreen", "bar.present.window",
    "bar.moreLabel", "bar.info", "bar.rename", "bar.sendFiles", "bar.view", "bar.wakeSelected", "bar.wakeNone",
    "bar.restart", "bar.shutdown", "bar.logOut", "bar.cancelPower", "bar.removeFromLab", "presenting.stop",
    "tile.view", "tile.why", "tile.retry", "help.view", "common.done",
  ],
  "PC menu": [
    "bar.view", "bar.info", "bar.rename", "bar.lock", "bar.unlock", "bar.lockWithMessage", "bar.blank",
    "menu.message", "menu.website", "menu.sendFiles", "bar.internet.on", "bar.internet.off", "bar.internet.block",
    "menu.lowerHand", "menu.wake", "bar.restart", "bar.shutdown", "bar.logOut", "bar.cancelPower",
    "info.removeFromLab", "bar.removeFromLab",
  ],
  "Get Info": ["info.rename", "info.removeFromLab", "common.done"],
  "live view": [
    "live.prev", "live.next", "live.lock", "live.unlock", "bar.message.label", "live.lowerHand", "live.control",
    "live.stopControl", "common.done", "bar.message.cta", "common.cancel",
  ],
  "bar forms": [
    "bar.lockWords.cta", "bar.message.cta", "bar.website.cta", "sites.common", "sites.cta", "common.cancel",
  ],
  "power and removal": [
    "power.restart.verb", "power.shutdown.verb", "power.log_out.verb", "power.cancel", "removePcs.cta",
    "rename.save", "common.cancel",
  ],
  "Send Files": ["files.choose", "files.send", "files.remove", "common.cancel"],
  "Arrange Room": [
    "room.fillInOrder", "room.byHand", "room.placeHere", "room.fewer", "room.more", "room.move", "common.done",
    "lab.grid", "lab.room",
  ],
  "Add PCs": [
    "pairing.open", "pairing.guide", "pairing.decline", "pairing.approve", "pairing.approveAll", "pairing.close",
    "common.done",
  ],
  "classes": ["lesson.startCta", "lesson.copy", "common.cancel", "common.done"],
  "audit log": ["audit.refresh", "audit.export", "audit.previous", "audit.next"],
  "audit action filter": ["audit.allActions", ...Object.keys(en.audit.actions).map((a) => `audit.actions.${a}`)],
  "settings": [
    "settings.save", "settings.advanced", "settings.pcs.checkAgain", "settings.pcs.updateButton",
    "settings.usage.see", "settings.themes.system", "settings.themes.light", "settings.themes.dark",
    "teachers.add", "teachers.resetPin", "teachers.remove",
  ],
  "settings dialogs": [
    "settings.pcs.confirm", "teachers.resetCta", "teachers.addTitle", "pin.changeCta", "common.remove", "common.cancel",
    "common.done",
  ],
  "sign-in and other labs": [
    "auth.logIn", "auth.createAdmin", "remote.connectOther", "remote.useThisComputer", "remote.next", "remote.back",
    "remote.match", "remote.restart", "common.cancel",
  ],
  "help and tour": ["tour.start", "tour.next", "tour.back", "tour.skip", "common.done", "about.copy"],
};

// A key's text; one that takes arguments is read with "2" for each count or name.
function label(d: Dictionary, key: string): string {
  let value: unknown = d;
  for (const part of key.split(".")) value = (value as Record<string, unknown> | undefined)?.[part];
  if (typeof value === "function") value = (value as (...a: unknown[]) => unknown)(...Array(value.length).fill("2"));
  if (typeof value !== "string") throw new Error(`${key} is not a text`);
  return value;
}

// "Restart…" opens a dialog and "Restart" acts, yet a reader tells them apart by their words.
const words = (text: string) => text.replace(/…$/, "").trim();

describe("buttons and menu items on one screen", () => {
  it.each(Object.entries(SCREENS))("%s: different English, different Khmer", (_screen, keys) => {
    const clashes: string[] = [];
    for (let i = 0; i < keys.length; i++) {
      for (let j = i + 1; j < keys.length; j++) {
        const [a, b] = [keys[i], keys[j]];
        if (words(label(en, a)) === words(label(en, b))) continue;
        if (words(label(km, a)) === words(label(km, b))) clashes.push(`${a} / ${b}: “${label(km, a)}”`);
      }
    }
    expect(clashes).toEqual([]);
  });

  it("names only keys that exist", () => {
    expect(() => label(km, "bar.nothing")).toThrow("bar.nothing is not a text");
    for (const keys of Object.values(SCREENS)) for (const key of keys) {
      expect(typeof label(en, key)).toBe("string");
      expect(typeof label(km, key)).toBe("string");
    }
  });
});
