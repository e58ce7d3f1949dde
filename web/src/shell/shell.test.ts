import { afterEach, describe, expect, it, vi } from "vitest";
import { PREF_EVENT, prefs, readJson, readView, writeJson, writeText, isTileSize } from "../prefs";
import { startTheme, setTheme } from "./theme";
import { pageTitle, showTitle } from "./title";
import { installDesktopGuards, isSwallowedKey } from "./guards";
import { CommandError, commandErrorText, invoke, pollLabLink, type KivShell } from "./bridge";
import { en } from "../i18n/en";
import { ThrowingStorage, fakeMatchMedia } from "../testing/fakes";

function fakeShell(answers: Record<string, (args: unknown) => Promise<unknown>> = {}) {
  const calls = { titles: [] as string[], themes: [] as Array<string | null>, invoked: [] as string[] };
  const shell: KivShell = {
    invoke: (cmd, args) => {
      calls.invoked.push(cmd);
      return (answers[cmd] ?? (() => Promise.reject("unknown command")))(args);
    },
    setTitle: (t) => void calls.titles.push(t),
    setTheme: (t) => void calls.themes.push(t),
  };
  window.kivShell = shell;
  return calls;
}

afterEach(() => {
  delete window.kivShell;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("preferences", () => {
  it("a null write removes the key and still announces it", () => {
    const seen: string[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener(PREF_EVENT, on);
    writeJson("kiv-sidebar-collapsed", true);
    expect(localStorage.getItem("kiv-sidebar-collapsed")).toBe("true");
    writeJson("kiv-sidebar-collapsed", null);
    expect(localStorage.getItem("kiv-sidebar-collapsed")).toBeNull();
    expect(seen).toEqual(["kiv-sidebar-collapsed", "kiv-sidebar-collapsed"]);
    window.removeEventListener(PREF_EVENT, on);
  });

  const reads: Array<[string, string | null, unknown]> = [
    ["kiv-tile-size", "2", 2],
    ["kiv-tile-size", "7", 1],
    ["kiv-tile-size", '"x"', 1],
    ["kiv-tile-size", "1.5", 1],
    ["kiv-tile-size", "{bad", 1],
    ["kiv-tile-size", null, 1],
    ["kiv-hand-sound", "false", false],
    ["kiv-hand-sound", "0", true],
    ["kiv-sidebar-collapsed", "true", true],
  ];
  it.each(reads)("%s stored as %j reads %j", (key, stored, want) => {
    if (stored !== null) localStorage.setItem(key, stored);
    const read = { "kiv-tile-size": prefs.tileSize, "kiv-hand-sound": prefs.handSound, "kiv-sidebar-collapsed": prefs.sidebarCollapsed }[key]!;
    expect(read()).toBe(want);
  });

  it("view is grid unless it says room", () => {
    for (const [stored, want] of [["room", "grid"], ["grid", "grid"], ["ROOM", "grid"]] as const) {
      localStorage.setItem("kiv-view", stored);
      expect(readView()).toBe(stored === "room" ? "room" : want);
    }
  });

  it("storage that throws reads defaults and drops writes", () => {
    const original = Object.getOwnPropertyDescriptor(window, "localStorage");
    Object.defineProperty(window, "localStorage", { value: new ThrowingStorage(), configurable: true });
    const seen: string[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener(PREF_EVENT, on);
    try {
      expect(readJson("kiv-tile-size", 1, isTileSize)).toBe(1);
      expect(() => writeText("kiv-view", "room")).not.toThrow();
      expect(readView()).toBe("grid");
      expect(seen).toEqual(["kiv-view"]);
    } finally {
      window.removeEventListener(PREF_EVENT, on);
      if (original) Object.defineProperty(window, "localStorage", original);
    }
  });
});

describe("theme", () => {
  it("follows the system only while the choice is system", () => {
    const media = fakeMatchMedia(false);
    vi.stubGlobal("matchMedia", media.matchMedia);
    localStorage.setItem("kiv-theme", "system");
    const calls = fakeShell();
    startTheme();
    const root = document.documentElement;
    expect(root.classList.contains("dark")).toBe(false);
    media.set(true);
    expect(root.classList.contains("dark")).toBe(true);
    expect(root.style.colorScheme).toBe("dark");
    setTheme("light");
    expect(root.classList.contains("dark")).toBe(false);
    media.set(true);
    expect(root.classList.contains("dark")).toBe(false);
    expect(localStorage.getItem("kiv-theme")).toBe("light");
    setTheme("system");
    expect(root.classList.contains("dark")).toBe(true);
    expect(calls.themes).toEqual([null, null, "light", null]);
  });

  it("reads a bad stored theme as system", () => {
    vi.stubGlobal("matchMedia", fakeMatchMedia(true).matchMedia);
    localStorage.setItem("kiv-theme", "purple");
    startTheme();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});

describe("title", () => {
  const cases: Array<[boolean, string, string]> = [
    [true, "Lab 2", "Lab 2 – Talvek Kiv"],
    [true, "", "Talvek Kiv"],
    [false, "Lab 2", "Talvek Kiv"],
  ];
  it.each(cases)("signed in %s, name %j", (signedIn, name, want) => expect(pageTitle(signedIn, name)).toBe(want));

  it("mirrors the title to the window inside the app", () => {
    const calls = fakeShell();
    showTitle("Maths – Talvek Kiv");
    expect(document.title).toBe("Maths – Talvek Kiv");
    expect(calls.titles).toEqual(["Maths – Talvek Kiv"]);
  });
});

describe("desktop guards", () => {
  const keys: Array<[Partial<KeyboardEvent>, boolean]> = [
    [{ key: "F5" }, true],
    [{ key: "F12" }, true],
    [{ key: "F3" }, true],
    [{ key: "F7" }, true],
    [{ key: "BrowserBack" }, true],
    [{ key: "r", ctrlKey: true }, true],
    [{ key: "p", ctrlKey: true }, true],
    [{ key: "o", ctrlKey: true }, true],
    [{ key: "I", ctrlKey: true, shiftKey: true }, true],
    [{ key: "C", ctrlKey: true, shiftKey: true }, true],
    [{ key: "ArrowLeft", altKey: true }, true],
    [{ key: "a", ctrlKey: true }, false],
    [{ key: "f", ctrlKey: true }, false],
    [{ key: "b", ctrlKey: true }, false],
    [{ key: "ArrowLeft" }, false],
    [{ key: "r" }, false],
  ];

  function press(init: Partial<KeyboardEvent>): boolean {
    const e = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true } as KeyboardEventInit);
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  }

  it.each(keys)("%j swallowed: %s", (init, want) => {
    expect(isSwallowedKey({ key: "", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...init })).toBe(want);
  });

  it("act only inside the desktop app", () => {
    const off = installDesktopGuards();
    expect(press({ key: "F5" })).toBe(false);
    off();
    fakeShell();
    const remove = installDesktopGuards();
    expect(press({ key: "F5" })).toBe(true);
    expect(press({ key: "a", ctrlKey: true })).toBe(false);

    const menu = (target: Element) => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const div = document.createElement("div");
    const input = document.createElement("input");
    document.body.append(div, input);
    expect(menu(div)).toBe(true);
    expect(menu(input)).toBe(false);

    const back = new MouseEvent("mousedown", { button: 3, bubbles: true, cancelable: true });
    div.dispatchEvent(back);
    expect(back.defaultPrevented).toBe(true);
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    div.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    remove();
    div.remove();
    input.remove();
  });
});

describe("application bridge", () => {
  it("turns failures into errors", async () => {
    fakeShell({
      probe_lab: () => Promise.reject({ code: "unreachable", detail: "connection refused" }),
      connect_lab: () => Promise.reject({ code: "mystery", detail: "odd" }),
      present_start: () => Promise.reject("unavailable"),
      lab_link: () => Promise.resolve({ state: "local" }),
    });
    const caught = async (p: Promise<unknown>) => p.then(() => null, (e: unknown) => e);
    const probe = await caught(invoke("probe_lab", { address: "x" }));
    expect(probe).toBeInstanceOf(CommandError);
    expect(commandErrorText(en.remote.errors, probe)).toBe("Nothing answers there. Check the address and that the lab computer is on.");
    expect(commandErrorText(en.remote.errors, await caught(invoke("connect_lab")))).toBe("odd");
    const present = (await caught(invoke("present_start"))) as Error;
    expect(present.message).toBe("unavailable");
    expect(await invoke("lab_link")).toEqual({ state: "local" });
  });

  const texts: Array<[string, unknown, string]> = [
    ["a known code", new CommandError("this_computer", "localhost"), "That's this computer. Type the lab computer's address."],
    ["an unknown code", new CommandError("mystery", "odd detail"), "odd detail"],
    ["an inherited name as code", new CommandError("constructor", "the detail"), "the detail"],
    ["a prototype name as code", new CommandError("__proto__", "proto detail"), "proto detail"],
    ["no code", new Error("bridge gone"), "bridge gone"],
    ["a string", "no desktop application", "no desktop application"],
  ];
  it.each(texts)("commandErrorText of %s", (_, failure, want) => expect(commandErrorText(en.remote.errors, failure)).toBe(want));

  it("polls the lab link every 2 s until it is local or connected", async () => {
    vi.useFakeTimers();
    const states = ["connecting", "unreachable", "connected", "local"];
    let i = 0;
    const calls = fakeShell({ lab_link: () => Promise.resolve({ state: states[i++], hub: "10.0.0.2:7400" }) });
    const seen: string[] = [];
    const stop = pollLabLink((l) => seen.push(l.state));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["connecting"]);
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(10000);
    expect(seen).toEqual(["connecting", "unreachable", "connected"]);
    expect(calls.invoked.length).toBe(3);
    stop();
  });

  it("stops quietly on a failure and drops a late answer", async () => {
    vi.useFakeTimers();
    let release: (v: unknown) => void = () => {};
    const calls = fakeShell({ lab_link: () => new Promise((r) => (release = r)) });
    const seen: string[] = [];
    const stop = pollLabLink((l) => seen.push(l.state));
    stop();
    release({ state: "connecting" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toEqual([]);
    fakeShell({ lab_link: () => Promise.reject("boom") });
    pollLabLink((l) => seen.push(l.state));
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toEqual([]);
    expect(calls.invoked.length).toBe(1);
  });

  it("without the app there is no link to poll", async () => {
    const seen: string[] = [];
    pollLabLink((l) => seen.push(l.state))();
    await expect(invoke("lab_link")).rejects.toThrow();
    expect(seen).toEqual([]);
  });
});

describe("session token", () => {
  it("lives in session storage only, and an empty token removes it", async () => {
    const { readToken, writeToken } = await import("../client/sessionToken");
    writeToken("abc");
    expect(sessionStorage.getItem("kiv-control-session")).toBe("abc");
    expect(localStorage.length).toBe(0);
    expect(readToken()).toBe("abc");
    writeToken("");
    expect(sessionStorage.getItem("kiv-control-session")).toBeNull();
    expect(readToken()).toBeNull();
  });

  it("storage that throws reads as no token and drops writes", async () => {
    const { readToken, writeToken } = await import("../client/sessionToken");
    const original = Object.getOwnPropertyDescriptor(window, "sessionStorage");
    Object.defineProperty(window, "sessionStorage", { get: () => { throw new Error("denied"); }, configurable: true });
    try {
      expect(() => writeToken("abc")).not.toThrow();
      expect(readToken()).toBeNull();
    } finally {
      if (original) Object.defineProperty(window, "sessionStorage", original);
    }
  });
});
