import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { App } from "../../App";
import { HubClient } from "../../../client/hubClient";
import { setLanguage } from "../../../i18n/language";
import { formatTime } from "../../../i18n/dates";
import { FakeAudioContext, FakeIntersectionObserver, FakeSocket, device, installFakeSocket } from "../../../testing/fakes";
import { countForClass, readLesson, readPast, readRecent } from "./lessons";
import { waitingPcs, initialOf } from "./HelpQueue";

// The page's clock stands still, so that "3 min" and "Just now" do not depend on how long a run takes.
const NOW = new Date(2026, 2, 9, 10, 30, 15).getTime();
const SINCE = NOW - 3 * 60_000;

function startApp(role: "admin" | "teacher", devices: unknown[]) {
  const client = new HubClient("ws://hub.test/console");
  client.start();
  render(<App client={client} />);
  const sock = FakeSocket.latest();
  act(() => sock.open());
  act(() => {
    sock.receive({ type: "welcome", protocol: 1, lab_name: "Lab 2", needs_setup: false, lab_fingerprint: "ab", version: "0.1.10" });
    sock.receive({ type: "auth", request_id: "x", result: { ok: true, error: null, user: { name: "ann", role }, token: "t" } });
    sock.receive({ type: "snapshot", devices });
  });
  return { client, sock };
}

async function answer(sock: FakeSocket, type: string, error: string | null = null) {
  const sent = sock.lastOfType(type);
  expect(sent, type).toBeTruthy();
  await act(async () => sock.receive({ type: "done", request_id: sent!.request_id, ok: error === null, error }));
}

const classEvent = (sock: FakeSocket, klass: unknown) => act(() => sock.receive({ type: "class", class: klass }));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  installFakeSocket();
  vi.stubGlobal("IntersectionObserver", FakeIntersectionObserver);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  setLanguage("en");
});

describe("starting a class", () => {
  const languages = [
    { lang: "en" as const, start: "Start Class", title: "Start a Class", cta: "Start", name: "Class" },
    { lang: "km" as const, start: "ចាប់ផ្ដើមថ្នាក់", title: "ចាប់ផ្ដើមថ្នាក់ថ្មី", cta: "ចាប់ផ្ដើម", name: "ថ្នាក់" },
  ];
  it.each(languages)("$lang: an empty name starts the dictionary's class name from the header", async (c) => {
    setLanguage(c.lang);
    const { client, sock } = startApp("teacher", [device("pc-1")]);
    // the hub has not said yet: the header offers it
    fireEvent.click(screen.getByRole("button", { name: c.start }));
    const dialog = screen.getByRole("dialog", { name: c.title });
    fireEvent.change(within(dialog).getByRole("textbox"), { target: { value: "   " } });
    fireEvent.click(within(dialog).getByRole("button", { name: c.cta }));
    expect(sock.lastOfType("start_class")).toMatchObject({ name: c.name });
    expect(readRecent()).toEqual([c.name]);
    // closes at once, without waiting for the hub
    expect(screen.queryByRole("dialog")).toBeNull();
    await answer(sock, "start_class");
    client.stop();
  });

  it("once the hub says no class runs, the banner carries Start Class, and a recent name starts at once", () => {
    localStorage.setItem("kiv-lesson-recent", JSON.stringify(["Maths 7A", "Science"]));
    const { client, sock } = startApp("teacher", [device("pc-1")]);
    classEvent(sock, null);
    const banner = screen.getByText("Screens show during a class").parentElement!;
    expect(screen.getAllByRole("button", { name: "Start Class" })).toHaveLength(1);
    fireEvent.click(within(banner).getByRole("button", { name: "Start Class" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Science" }));
    expect(sock.lastOfType("start_class")).toMatchObject({ name: "Science" });
    expect(readRecent()).toEqual(["Science", "Maths 7A"]);
    expect(screen.queryByRole("dialog")).toBeNull();
    client.stop();
  });

  it("a refusal shows Class not started with the hub's text in the reader's language", async () => {
    setLanguage("km");
    const { client, sock } = startApp("admin", [device("pc-1")]);
    classEvent(sock, null);
    fireEvent.click(screen.getByRole("button", { name: "ចាប់ផ្ដើមថ្នាក់" }));
    fireEvent.click(screen.getByRole("button", { name: "ចាប់ផ្ដើម" }));
    await answer(sock, "start_class", "A class is already running in this lab. End it first.");
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("ចាប់ផ្ដើមថ្នាក់មិនបាន");
    expect(alert.textContent).toContain("មានថ្នាក់កំពុងដំណើរការក្នុងបន្ទប់នេះរួចហើយ។ បញ្ចប់វាជាមុនសិន។");
    client.stop();
  });
});

describe("following and ending a class", () => {
  it("the title, header line and End Class follow the record; End Class opens the summary", async () => {
    const { client, sock } = startApp("teacher", [device("pc-1", { user: "sok" }), device("pc-2", { user: "dara" })]);
    classEvent(sock, { name: "Maths 7A", by: "bo", since: SINCE });
    expect(document.title).toBe("Maths 7A – Talvek Kiv");
    expect(screen.getByRole("heading", { name: "Maths 7A" })).toBeTruthy();
    expect(screen.getByText(`Lab 2 · bo started it at ${formatTime("en", SINCE)} · 3 min · 2 of 2 PCs online`)).toBeTruthy();
    expect(readLesson()?.students).toEqual(["sok", "dara"]);
    act(() => countForClass("locks"));

    fireEvent.click(screen.getByRole("button", { name: "End Class" }));
    expect(sock.lastOfType("end_class")).toBeTruthy();
    // nothing changes before the hub answers
    expect(screen.queryByRole("dialog")).toBeNull();
    await answer(sock, "end_class");
    const summary = screen.getByRole("dialog", { name: "Maths 7A" });
    expect(within(summary).getByText(/^Class Summary · /)).toBeTruthy();
    const value = (label: string) => within(summary).getByText(label).nextElementSibling?.textContent;
    expect([value("Students"), value("Hands raised"), value("Locks"), value("Messages")]).toEqual(["2", "0", "1", "0"]);
    expect(within(summary).getByRole("list", { name: "Students" }).textContent).toBe("darasok");
    expect(readLesson()).toBeNull();
    expect(readPast()).toHaveLength(1);
    // the class event that follows changes nothing more
    classEvent(sock, null);
    expect(readPast()).toHaveLength(1);
    expect(document.title).toBe("Lab 2 – Talvek Kiv");
    fireEvent.click(within(summary).getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    client.stop();
  });

  it("a class ended elsewhere is archived without a summary and listed under Past classes", () => {
    const { client, sock } = startApp("admin", [device("pc-1")]);
    classEvent(sock, { name: "Science", by: "bo", since: SINCE });
    classEvent(sock, null);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(readPast()).toMatchObject([{ name: "Science", startedAt: SINCE }]);
    fireEvent.click(screen.getByRole("button", { name: "Start Class" }));
    const past = within(screen.getByRole("dialog")).getByRole("region", { name: "Past classes" });
    fireEvent.click(within(past).getByRole("button", { name: /Science/ }));
    expect(screen.getByRole("dialog", { name: "Science" })).toBeTruthy();
    client.stop();
  });

  it("a failed end shows Class not ended and keeps following", async () => {
    const { client, sock } = startApp("teacher", [device("pc-1")]);
    classEvent(sock, { name: "Maths", by: "ann", since: SINCE });
    fireEvent.click(screen.getByRole("button", { name: "End Class" }));
    const sent = sock.lastOfType("end_class")!;
    await act(async () => sock.receive({ type: "done", request_id: sent.request_id, ok: false, error: "Only lab admins can do this." }));
    expect(screen.getByRole("alert").textContent).toContain("Class not ended");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(readLesson()?.name).toBe("Maths");
    expect(screen.getByRole("button", { name: "End Class" })).toBeTruthy();
    client.stop();
  });
});

describe("copying the summary", () => {
  const cases = [
    { what: "the clipboard takes it", refuse: false, notice: "Summary copied", role: "status" },
    { what: "a refusal everywhere", refuse: true, notice: "Couldn't copy. Select the text above instead.", role: "alert" },
  ];
  it.each(cases)("$what", async ({ refuse, notice, role }) => {
    const written: string[] = [];
    vi.stubGlobal("navigator", {
      ...navigator,
      clipboard: { writeText: (t: string) => (written.push(t), refuse ? Promise.reject(new Error("no")) : Promise.resolve()) },
    });
    Object.defineProperty(document, "execCommand", { value: () => false, configurable: true });
    const { client, sock } = startApp("teacher", [device("pc-1", { user: "sok" })]);
    classEvent(sock, { name: "Maths", by: "ann", since: SINCE });
    fireEvent.click(screen.getByRole("button", { name: "End Class" }));
    await answer(sock, "end_class");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy Summary" })));
    expect(written).toHaveLength(1);
    expect(written[0].split("\n")).toEqual([
      "Maths", expect.stringMatching(/ · \d+ min$/), "Students: 1", "Hands raised: 0", "Locks: 0", "Messages: 0",
      "Websites opened: 0", "Files sent: 0", "Students: sok",
    ]);
    expect(screen.getByText(notice).closest(`[role="${role}"]`)).toBeTruthy();
    delete (document as unknown as Record<string, unknown>).execCommand;
    client.stop();
  });
});

describe("the help queue", () => {
  const hand = (since: number, note: string | null = null) => ({ hand: { note, since } });
  const now = NOW;

  it("lists online hands oldest first", () => {
    const list = waitingPcs([
      device("a", hand(now - 10)), device("b", hand(now - 500)), device("c", { presence: "offline", ...hand(now - 900) }), device("d"),
    ]);
    expect(list.map((x) => x.id)).toEqual(["b", "a"]);
    expect([initialOf("😀 Sok"), initialOf("សុខ"), initialOf("")]).toEqual(["😀", "ស", "?"]);
  });

  it("shows the badge, the literal note, and View and Done act on that one PC", () => {
    const { client, sock } = startApp("teacher", [
      device("pc-1", { user: "sok", ...hand(now - 30_000, "<b>help</b>") }),
      device("pc-2", { name: "PC 2", ...hand(now - 120_000) }),
      device("pc-3"),
    ]);
    const entry = screen.getByRole("button", { name: "Help queue" });
    expect(entry.textContent).toContain("2");
    // a filter that hides pc-1, and another selection
    fireEvent.click(screen.getByRole("button", { name: "Online 3" }));
    fireEvent.click(entry);
    const queue = screen.getByRole("dialog", { name: "Help queue" });
    const items = within(queue).getAllByRole("listitem");
    expect(items.map((x) => x.getAttribute("data-device"))).toEqual(["pc-2", "pc-1"]);
    expect(items[0].textContent).toContain("PC 2");
    expect(items[0].textContent).toContain("2 min ago");
    expect(items[1].textContent).toContain("Just now");
    expect(within(items[1]).getByText("pc-1 · “<b>help</b>”")).toBeTruthy();
    expect(queue.querySelector("b")).toBeNull();

    fireEvent.click(within(items[1]).getByRole("button", { name: "Done" }));
    const lowered = sock.lastOfType("command");
    expect(lowered).toMatchObject({ targets: ["pc-1"], action: { kind: "lower_hand" } });

    fireEvent.click(within(items[1]).getByRole("button", { name: "View" }));
    expect(screen.queryByRole("dialog", { name: "Help queue" })).toBeNull();
    expect(screen.getByText("3 of 3 PCs online · 1 selected")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Online 3" }).getAttribute("aria-pressed")).toBe("false");
    const selected = document.querySelectorAll(".tile.selected");
    expect([...selected].map((x) => x.getAttribute("data-device"))).toEqual(["pc-1"]);
    client.stop();
  });

  it("with the hand sound off, a new hand plays nothing but the badge still counts", () => {
    localStorage.setItem("kiv-hand-sound", "false");
    FakeAudioContext.tones = [];
    vi.stubGlobal("AudioContext", FakeAudioContext);
    const { client, sock } = startApp("teacher", [device("pc-1")]);
    act(() => sock.receive({ type: "device", device: device("pc-1", hand(now - 1_000)) }));
    expect(screen.getByRole("button", { name: "Help queue" }).querySelector(".help-badge")?.textContent).toBe("1");
    expect(FakeAudioContext.tones).toEqual([]);
    client.stop();
  });

  it("with no hands: no badge, and the popover says so", () => {
    const { client } = startApp("teacher", [device("pc-1")]);
    const entry = screen.getByRole("button", { name: "Help queue" });
    expect(entry.querySelector(".help-badge")).toBeNull();
    fireEvent.click(entry);
    expect(within(screen.getByRole("dialog", { name: "Help queue" })).getByText("No hands raised.")).toBeTruthy();
    client.stop();
  });
});
