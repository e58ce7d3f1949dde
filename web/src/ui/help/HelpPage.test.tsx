import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { en } from "../../i18n/en";
import { km } from "../../i18n/km";
import { SHOTS, firstWay, guideFor, systemOf, type Guide } from "./guide";
import { guideEn } from "./guideEn";
import { guideKm } from "./guideKm";
import { Marked, parseMarks } from "./inlineMarks";
import { pictureFor } from "./pictures";
import { HelpPage, type HelpTab } from "./HelpPage";
import { LockScreenPicture } from "./LockScreenPicture";
import { presentStops, tourStops } from "./tourModel";
import { setLanguage } from "../../i18n/language";
import { device } from "../../testing/fakes";
import { installLabFakes, startLab } from "../../testing/labHarness";

const html = (text: string) => renderToStaticMarkup(<Marked text={text} />);

describe("inline marks", () => {
  const cases: Array<[string, string]> = [
    ["plain text", "plain text"],
    ["press **Lock** now", "press <strong>Lock</strong> now"],
    ["an *aside* here", "an <em>aside</em> here"],
    ["run `sudo kiv-agentd pair 123456`", 'run <code class="guide-code" lang="en" translate="no">sudo kiv-agentd pair 123456</code>'],
    ["**Lock** (key **L**)", "<strong>Lock</strong> (key <strong>L</strong>)"],
    ["**bold *and* more**", "<strong>bold <em>and</em> more</strong>"],
    ["`**not bold**`", '<code class="guide-code" lang="en" translate="no">**not bold**</code>'],
    // Unbalanced marks stay as written; markup stays text.
    ["**bold", "**bold"],
    ["`code", "`code"],
    ["a * b", "a * b"],
    ["<b>x</b> & <img src=x>", "&lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=x&gt;"],
    ["**<i>x</i>**", "<strong>&lt;i&gt;x&lt;/i&gt;</strong>"],
    ["``", "``"],
    ["****", "****"],
  ];
  it.each(cases)("%j", (text, want) => expect(html(text)).toBe(want));

  it("keeps every character of the text", () => {
    const flat = (text: string) => parseMarks(text).map(function walk(m): string {
      return m.kind === "text" || m.kind === "code" ? m.text : m.parts.map(walk).join("");
    }).join("");
    expect(flat("a **b** *c* `d` e")).toBe("a b c d e");
    expect(flat("**x")).toBe("**x");
  });
});

describe("ways and systems", () => {
  const agents: Array<[string, string, string, string]> = [
    ["Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/126 Safari/537.36", "windows", "windows"],
    ["Mac", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Safari/605.1.15", "mac", "windows"],
    ["Mac OS only", "Something Mac OS X", "mac", "windows"],
    ["Linux", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux", "linux"],
    ["empty", "", "linux", "linux"],
  ];
  const install = guideEn.setup.steps.find((s) => s.id === "install")!.ways!;
  const addPcs = guideEn.setup.steps.find((s) => s.id === "add-pcs")!.ways!;
  it.each(agents)("%s opens install on its system and add-pcs on it or the first way", (_, ua, system, addPcsWay) => {
    expect(systemOf(ua)).toBe(system);
    expect(firstWay(install, ua)).toBe(system);
    expect(firstWay(addPcs, ua)).toBe(addPcsWay);
  });
});

describe("pictures", () => {
  const files = {
    "../../../shots/en/grid.webp": "/assets/grid-en.webp",
    "../../../shots/km/grid.webp": "/assets/grid-km.webp",
    "../../../shots/en/setup.webp": "/assets/setup-en.webp",
  };
  const cases: Array<["en" | "km", (typeof SHOTS)[number], string | null]> = [
    ["km", "grid", "/assets/grid-km.webp"],
    ["en", "grid", "/assets/grid-en.webp"],
    ["km", "setup", "/assets/setup-en.webp"],
    ["km", "room", null],
    ["en", "room", null],
  ];
  it.each(cases)("%s %s", (lang, shot, want) => expect(pictureFor(lang, shot, files)).toBe(want));
});

// Every text of a guide, with the fields that are code (commands, shells) left out.
function guideTexts(g: Guide, path = ""): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  const walk = (v: unknown, p: string) => {
    if (typeof v === "string") out.push([p, v]);
    else if (Array.isArray(v)) v.forEach((x, i) => walk(x, `${p}[${i}]`));
    else if (v && typeof v === "object") {
      for (const [k, x] of Object.entries(v)) {
        if (k === "code" || k === "shell" || k === "system" || k === "id" || k === "shot") continue;
        walk(x, p ? `${p}.${k}` : k);
      }
    }
  };
  walk(g, path);
  return out;
}

// Shape of a guide: keys, list lengths and the code fields, which stay alike in both languages.
function shape(v: unknown): unknown {
  if (typeof v === "string") return "t";
  if (typeof v === "boolean") return v;
  if (v === null) return null;
  if (Array.isArray(v)) return v.map(shape);
  return Object.fromEntries(Object.entries(v as object).map(([k, x]) => [k, k === "id" || k === "system" || k === "shot" ? x : shape(x)]));
}

// Latin that stays in the Khmer guide: names, keys, systems and the installer's own choices.
const GUIDE_LATIN = [
  "Talvek Kiv", "Windows", "Linux", "Mac", "IT", "youtube.com", "MB", "Teacher's computer", "Student's computer",
  "Ctrl", "Esc", "Enter", "Space", "⌘ F", "⌘ A", "Ctrl F", "Ctrl A", "L",
  // What the operating systems show, quoted as they show it.
  "Windows Defender Firewall", "Private networks", "Allow access", "Allow", "Applications", "Documents",
];

describe("the guides", () => {
  it("have the same shape in both languages, with the same commands", () => {
    const { notice: _n1, ...uiEn } = guideEn.ui;
    const { notice: _n2, ...uiKm } = guideKm.ui;
    expect(shape({ ...guideKm, ui: uiKm })).toEqual(shape({ ...guideEn, ui: uiEn }));
    const commands = (g: Guide) => g.setup.steps.flatMap((s) => [...(s.ways ?? []).flatMap((w) => w.commands ?? []), ...(s.commands ?? [])].map((c) => c.code));
    expect(commands(guideKm)).toEqual(commands(guideEn));
    expect(commands(guideEn)).toContain("sudo kiv-agentd pair 123456");
  });

  it("write every Khmer text in Khmer, code aside", () => {
    for (const [path, text] of guideTexts(guideKm)) {
      let rest = text.replace(/`[^`]+`/g, "");
      for (const token of [...GUIDE_LATIN].sort((a, b) => b.length - a.length)) rest = rest.split(token).join("");
      expect(rest, path).not.toMatch(/[A-Za-z]/);
      if (/\p{L}/u.test(rest)) expect(rest, path).toMatch(/[\u1780-\u17FF]/);
    }
  });

  it("carry the fixed texts", () => {
    expect(guideKm.ui.teachTab).toBe("ការបង្រៀន");
    expect(guideKm.ui.notice).toBe("សេចក្ដីព្រាងភាសាខ្មែរ៖ ពាក្យខ្លះអាចនឹងកែប្រែ បន្ទាប់ពីការពិនិត្យ។");
    expect(guideEn.ui.notice).toBeNull();
    expect(guideEn.setup.steps.map((s) => s.id)).toEqual(["install", "create", "add-pcs", "room", "teachers", "check"]);
    expect(guideEn.teach.sections.map((s) => s.id)).toEqual(["start", "choose", "bar", "tiles", "hands", "end", "remember"]);
    const shots = (g: Guide) => [...g.setup.steps, ...g.teach.sections].flatMap((s) => (s.pictures ?? []).map((p) => p.shot));
    expect(new Set(shots(guideEn))).toEqual(new Set(SHOTS));
    expect(guideFor("km")).toBe(guideKm);
  });
});

describe("tour stops", () => {
  const bar = (present: boolean, files: boolean) => {
    const root = document.createElement("div");
    const marks = ["tile", "class", "chips", "view", "target", "lock", "message", "website", "internet", "more", "help"];
    if (present) marks.push("present");
    if (files) marks.push("files");
    for (const m of marks) root.insertAdjacentHTML("beforeend", `<button data-tour="${m}"></button>`);
    return root;
  };
  const cases: Array<[boolean, boolean, number]> = [[false, true, 12], [true, true, 13], [false, false, 11], [true, false, 12]];
  it.each(cases)("Present %s, Send Files %s: %i stops", (present, files, n) => {
    const stops = presentStops(tourStops(en), bar(present, files));
    expect(stops).toHaveLength(n);
    expect(en.tour.step(1, stops.length)).toBe(`1 of ${n}`);
    expect(stops[0].id).toBe("tile");
    expect(stops[stops.length - 1].id).toBe("help");
  });

  it("has a title and a body for every stop in both languages", () => {
    expect(tourStops(km).map((s) => s.id)).toEqual(tourStops(en).map((s) => s.id));
    for (const s of [...tourStops(en), ...tourStops(km)]) expect(s.title && s.body).toBeTruthy();
    expect(km.tour.lock.title).toBe("ចាក់សោ ដើម្បីឲ្យសិស្សផ្ដោតអារម្មណ៍");
  });
});

describe("the lock-screen picture", () => {
  it("shows the date, time, context and both footer lines; a long message is smaller; blank is named in both languages", () => {
    const { container, rerender } = render(<LockScreenPicture message={null} context="Teacher A · Lab 1" time="08:24" date="Monday, 9 November" blank={false} />);
    for (const t of ["08:24", "Monday, 9 November", "Teacher A · Lab 1", "សូមមើលមកគ្រូ", "Eyes on the teacher",
      "Your teacher locked this PC. It unlocks when the teacher is ready."]) {
      expect(container.textContent).toContain(t);
    }
    expect(container.textContent).toContain("គ្រូបានចាក់សោកុំព្យូទ័រនេះ។ វានឹងដោះសោនៅពេលគ្រូរួចរាល់។");
    rerender(<LockScreenPicture message={"x".repeat(81)} context={null} time="08:24" date="d" blank={false} />);
    expect(container.querySelector(".lock-message")!.className).toContain("long");
    expect(container.textContent).not.toContain("Eyes on the teacher");
    rerender(<LockScreenPicture message="<b>hi</b>" context={null} time="08:24" date="d" blank={false} />);
    expect(container.querySelector(".lock-message")!.textContent).toBe("<b>hi</b>");
    rerender(<LockScreenPicture message={null} context={null} time="08:24" date="d" blank />);
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe("សូមមើលមកគ្រូ · Eyes on the teacher");
  });
});

describe("the help page", () => {
  beforeEach(() => setLanguage("en"));
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  function Harness({ anchor, tab = "setup" }: { anchor: { id: string; n: number } | null; tab?: HelpTab }) {
    return (
      <main style={{ overflow: "auto" }}>
        <HelpPage tab={tab} anchor={anchor} onTab={() => undefined} />
      </main>
    );
  }

  it("scrolls to the anchor only after every picture has decoded, and not when the anchor changed meanwhile", async () => {
    vi.useFakeTimers();
    const scrolled: string[] = [];
    vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(function (this: HTMLElement) {
      scrolled.push(this.id);
    });
    const decodes: Array<() => void> = [];
    vi.stubGlobal("HTMLImageElement", HTMLImageElement);
    Object.defineProperty(HTMLImageElement.prototype, "decode", {
      configurable: true,
      value() {
        return new Promise<void>((r) => decodes.push(r));
      },
    });
    const { container, rerender } = render(<Harness anchor={{ id: "add-pcs", n: 1 }} />);
    // Stand-ins for the pictures, which the test build may not have.
    container.querySelector("main")!.insertAdjacentHTML("beforeend", "<img><img>");
    await act(async () => vi.advanceTimersByTime(49));
    expect(decodes).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(decodes.length).toBeGreaterThanOrEqual(2);
    expect(scrolled).toEqual([]);
    await act(async () => decodes.forEach((r) => r()));
    expect(scrolled).toEqual(["add-pcs"]);

    // A new anchor while the pictures decode: only the newest one is scrolled to.
    decodes.length = 0;
    rerender(<Harness anchor={{ id: "room", n: 2 }} />);
    await act(async () => vi.advanceTimersByTime(50));
    rerender(<Harness anchor={{ id: "teachers", n: 3 }} />);
    await act(async () => decodes.forEach((r) => r()));
    expect(scrolled).toEqual(["add-pcs"]);
    decodes.length = 0;
    await act(async () => vi.advanceTimersByTime(50));
    await act(async () => decodes.forEach((r) => r()));
    expect(scrolled).toEqual(["add-pcs", "teachers"]);
    delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
  });

  it("copies a command and says so for 1.5 s; a failed copy shows nothing", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal("navigator", { ...navigator, userAgent: "X11; Linux", clipboard: { writeText } });
    render(<Harness anchor={null} />);
    const addPcs = document.getElementById("add-pcs")!;
    expect(within(addPcs).getByRole("tab", { name: "Linux" }).getAttribute("aria-selected")).toBe("true");
    const copy = within(addPcs).getAllByRole("button", { name: "Copy" })[1];
    await act(async () => fireEvent.click(copy));
    expect(writeText).toHaveBeenCalledWith("sudo kiv-agentd pair 123456");
    expect(copy.textContent).toBe("Copied");
    await act(async () => vi.advanceTimersByTime(1_499));
    expect(copy.textContent).toBe("Copied");
    await act(async () => vi.advanceTimersByTime(1));
    expect(copy.textContent).toBe("Copy");
    // Without the clipboard and without execCommand the copy fails.
    writeText.mockRejectedValue(new Error("denied"));
    await act(async () => fireEvent.click(copy));
    expect(copy.textContent).toBe("Copy");
  });

  it("opens the ways on this computer's system and moves between tabs with the arrow keys", () => {
    vi.stubGlobal("navigator", { ...navigator, userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)" });
    render(<Harness anchor={null} />);
    const install = document.getElementById("install")!;
    expect(within(install).getByRole("tab", { name: "Mac" }).getAttribute("aria-selected")).toBe("true");
    const addPcs = document.getElementById("add-pcs")!;
    expect(within(addPcs).getByRole("tab", { name: "Windows" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(within(addPcs).getByRole("tab", { name: "Windows" }), { key: "ArrowRight" });
    expect(within(addPcs).getByRole("tab", { name: "Linux" }).getAttribute("aria-selected")).toBe("true");
    expect(within(addPcs).getByText("sudo systemctl enable --now kiv-agentd")).toBeTruthy();
  });

  it("builds marks as elements and shows the Khmer notice first", () => {
    render(<Harness anchor={null} tab="teach" />);
    const bar = document.getElementById("bar")!;
    expect(within(bar).getByText("Lock", { selector: "strong" })).toBeTruthy();
    expect(within(bar).getAllByText("Eyes on the teacher", { selector: "em" }).length).toBeGreaterThan(0);
    expect(bar.innerHTML).not.toContain("**");
    expect(screen.queryByRole("note")).toBeNull();
    act(() => setLanguage("km"));
    const notes = screen.getAllByRole("note");
    expect(notes[0].textContent).toBe(guideKm.ui.notice);
    expect(screen.getByRole("tab", { name: "ការបង្រៀន" }).getAttribute("aria-selected")).toBe("true");
  });
});

describe("help and the tour on the lab screen", () => {
  beforeEach(() => {
    localStorage.clear();
    installLabFakes();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("the empty lab has the Setup Guide and no tour", () => {
    startLab({ devices: [] });
    expect(screen.queryByRole("button", { name: "Show Me Around" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Setup Guide" }));
    expect(screen.getByRole("tablist", { name: "Set up your lab" })).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Set up your lab" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByText("New to Talvek Kiv?")).toBeNull();
  });

  it("remembers the last tab, and a tab change clears the Add PCs anchor", async () => {
    vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(() => undefined);
    startLab({ devices: [device("pc-1")] });
    fireEvent.click(screen.getByRole("button", { name: "Help" }));
    fireEvent.click(screen.getByRole("tab", { name: "Teaching" }));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(screen.getByRole("button", { name: "Help" }));
    expect(screen.getByRole("tab", { name: "Teaching" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(screen.getByRole("tab", { name: "Teaching" }), { key: "ArrowLeft" });
    expect(screen.getByRole("tab", { name: "Set up your lab" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("New to Talvek Kiv?")).toBeTruthy();
  });

  it("Step by step in Add PCs closes the dialog and opens the guide's Add PCs step", async () => {
    const scrolled: string[] = [];
    vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(function (this: HTMLElement) {
      scrolled.push(this.id);
    });
    const { sock } = startLab({ devices: [device("pc-1")] });
    act(() => sock.receive({ type: "pairing", pairing: { code: "123456", expires_at: Date.now() + 600_000, failures: 0, waiting: [] } }));
    fireEvent.click(screen.getByRole("button", { name: /^Add PCs/ }));
    fireEvent.click(screen.getByRole("button", { name: "Step by step" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("tab", { name: "Set up your lab" }).getAttribute("aria-selected")).toBe("true");
    await act(async () => new Promise((r) => setTimeout(r, 80)));
    expect(scrolled).toContain("add-pcs");
  });

  it("the tour starts from the floating button, walks the marked elements and ends with Escape", async () => {
    vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(() => undefined);
    startLab({ devices: [device("pc-1"), device("pc-2")], klass: null });
    fireEvent.click(screen.getByRole("button", { name: "Show Me Around" }));
    await act(async () => new Promise((r) => setTimeout(r, 80)));
    const pop = await screen.findByRole("dialog");
    // A browser: no Present without the desktop shell, but the bar has Send Files.
    expect(within(pop).getByText("1 of 12")).toBeTruthy();
    expect(within(pop).getByText("A student's screen")).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("Next");
    expect(screen.queryByRole("button", { name: "Show Me Around" })).toBeNull();
    fireEvent.click(within(pop).getByRole("button", { name: "Next" }));
    expect(within(screen.getByRole("dialog")).getByText("2 of 12")).toBeTruthy();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Back" }));
    expect(within(screen.getByRole("dialog")).getByText("1 of 12")).toBeTruthy();
    expect(within(screen.getByRole("dialog")).queryByRole("button", { name: "Back" })).toBeNull();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "Show Me Around" })).toBeTruthy();
  });

  it("the Help page's card starts the tour on the lab page; Skip Tour ends it", async () => {
    vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(() => undefined);
    startLab({ devices: [device("pc-1")], klass: null });
    fireEvent.click(screen.getByRole("button", { name: "Help" }));
    fireEvent.click(within(screen.getByText("New to Talvek Kiv?").closest("section")!).getByRole("button", { name: "Show Me Around" }));
    expect(document.querySelector(".chips")).toBeTruthy();
    await act(async () => new Promise((r) => setTimeout(r, 80)));
    const pop = await screen.findByRole("dialog");
    fireEvent.click(within(pop).getByRole("button", { name: "Skip Tour" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
