// How long results stay: their time runs while other dialogs are open, and
// waits, hidden, only while a bar menu or form or the PC menu is open.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { device } from "../testing/fakes";
import { installLabFakes, startLab as startLabWith, tileOf } from "../testing/labHarness";

const SHOWN_MS = 6_000;

const startLab = () =>
  startLabWith({ devices: [device("a"), device("b")], role: "teacher", name: "tom", klass: null }).client;

const tile = tileOf;
const notices = () => document.querySelector(".notices") as HTMLElement;
const shownTitles = () => [...notices().querySelectorAll(".notice-title")].map((t) => t.textContent);
const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => {
  installLabFakes();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("a result's time", () => {
  // What is opened one second after the result shows, and whether that hides it.
  const cases: Array<[string, () => void, boolean]> = [
    ["nothing", () => {}, false],
    ["the Start Class dialog", () => fireEvent.click(screen.getByRole("button", { name: "Start Class" })), false],
    ["the bar's More menu", () => fireEvent.keyDown(screen.getByRole("button", { name: "More" }), { key: "Enter" }), true],
    ["the PC menu", () => fireEvent.contextMenu(tile("b")), true],
  ];
  it.each(cases)("with %s open", (_, openIt, hides) => {
    const client = startLab();
    // A teacher outside a class gets a notification instead of the screen.
    fireEvent.doubleClick(tile("a"));
    expect(shownTitles()).toEqual(["Screens show during a class"]);
    wait(1_000);
    openIt();
    expect(notices().hidden).toBe(hides);
    wait(SHOWN_MS);
    if (!hides) {
      expect(shownTitles()).toEqual([]);
    } else {
      // Kept with its 5 s left; it shows again when the menu closes and runs out then.
      fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
      expect(screen.queryByRole("menu")).toBeNull();
      expect(notices().hidden).toBe(false);
      expect(shownTitles()).toEqual(["Screens show during a class"]);
      wait(SHOWN_MS - 1_000 - 1);
      expect(shownTitles()).toEqual(["Screens show during a class"]);
      wait(1);
      expect(shownTitles()).toEqual([]);
    }
    client.stop();
  });
});
