import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { en } from "../../../i18n/en";
import { km } from "../../../i18n/km";
import { setLanguage } from "../../../i18n/language";
import type { FileStatus, ShareView } from "../../../client/protocol";
import { NotificationsProvider, useNoticeSink, type Notice, type NoticeSink } from "../../notifications";
import { addFiles, formatSize, limitProblem } from "./fileList";
import { summarizeShare } from "./shareSummary";
import { ShareFollower } from "./shareFollower";
import { SendFilesDialog } from "./SendFilesDialog";
import { device } from "../../../testing/fakes";
import { done, installLabFakes, requests, startLab, tileOf } from "../../../testing/labHarness";

// A file of any size without its bytes: only the dialog's limits read it.
function sized(name: string, size: number, lastModified = 1): File {
  const f = new File([], name, { lastModified });
  Object.defineProperty(f, "size", { value: size });
  return f;
}
const real = (name: string, bytes: number, lastModified = 1) => new File([new Uint8Array(bytes).fill(7)], name, { lastModified });

function share(targets: Array<[FileStatus, string | null]>, isDone = true, id = "a".repeat(32)): ShareView {
  return {
    id, by: "ann", at: 1, files: [{ name: "a.txt", size: 5 }], uploaded: true, done: isDone,
    targets: targets.map(([status, error], i) => ({ device_id: `pc-${i}`, status, error })),
  };
}

describe("formatSize", () => {
  const cases: Array<[number, string]> = [
    [0, "0 KB"],
    [1023, "1 KB"],
    [1025, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [209_715_200, "200.0 MB"],
  ];
  it.each(cases)("%d bytes is %s", (bytes, want) => expect(formatSize(bytes)).toBe(want));
});

describe("the file list", () => {
  it("skips a file equal in name, size and time, and keeps the order of the rest", () => {
    const a = sized("a.txt", 5);
    const list = addFiles([a], [sized("a.txt", 5), sized("a.txt", 6), sized("b.txt", 5), sized("a.txt", 5, 2), sized("b.txt", 5)]);
    expect(list.map((f) => `${f.name}/${f.size}/${f.lastModified}`)).toEqual(["a.txt/5/1", "a.txt/6/1", "b.txt/5/1", "a.txt/5/2"]);
    expect(list[0]).toBe(a);
  });

  const many = (n: number, total: number) =>
    Array.from({ length: n }, (_, i) => sized(`f${i}`, i === 0 ? total - Math.floor(total / n) * (n - 1) : Math.floor(total / n)));
  const cases: Array<[string, File[], ReturnType<typeof limitProblem>]> = [
    ["20 files of 209,715,200 bytes together", many(20, 209_715_200), null],
    ["one byte more", many(20, 209_715_201), "tooLarge"],
    ["21 small files", many(21, 21), "tooMany"],
    ["21 files, also too large: the count comes first", many(21, 300_000_000), "tooMany"],
    ["nothing", [], null],
  ];
  it.each(cases)("%s", (_, files, want) => expect(limitProblem(files)).toBe(want));
});

describe("summarizeShare", () => {
  const stopped = "the files stopped arriving";
  const cases: Array<[string, typeof en, Array<[FileStatus, string | null]>, ReturnType<typeof summarizeShare>]> = [
    ["2 delivered, 1 waiting, 1 failed", en, [["delivered", null], ["waiting", null], ["failed", stopped], ["delivered", null]],
      { tone: "warning", title: "Files sent to 3 of 4 PCs", description: "1 PC: The files stopped arriving · 1 PC get them at the next login" }],
    ["every PC waiting", en, [["waiting", null], ["waiting", null]],
      { tone: "warning", title: "Files sent to 2 PCs", description: "2 PCs get them at the next login" }],
    ["every PC delivered", en, [["delivered", null], ["delivered", null]],
      { tone: "success", title: "Files sent to 2 PCs", description: undefined }],
    ["none reached: failures grouped by their translated text, in order of first appearance", en,
      [["failed", "PC disconnected"], ["failed", stopped], ["failed", "PC disconnected"], ["failed", null]],
      { tone: "danger", title: "Files not sent", description: "2 PCs: PC disconnected · 1 PC: The files stopped arriving · 1 PC: " }],
    ["in Khmer", km, [["delivered", null], ["failed", stopped], ["failed", "notes.pdf arrived damaged"]],
      { tone: "warning", title: "បានផ្ញើឯកសារទៅ 1 ក្នុងចំណោម កុំព្យូទ័រ 3 គ្រឿង",
        // The first letter goes up, also a file name's.
        description: "កុំព្យូទ័រ 1 គ្រឿង៖ ឯកសារឈប់មកដល់ · កុំព្យូទ័រ 1 គ្រឿង៖ Notes.pdf មកដល់ដោយខូច" }],
  ];
  it.each(cases)("%s", (_, d, targets, want) => expect(summarizeShare(d, share(targets))).toEqual(want));
});

describe("following a share", () => {
  // Records what the follower shows and replaces.
  function fakeSink() {
    const shown = new Map<number, Notice>();
    const log: string[] = [];
    let next = 1;
    const sink: NoticeSink = {
      show: (n) => {
        const id = next++;
        shown.set(id, n);
        log.push(`show ${id}`);
        return id;
      },
      replace: (id, n) => {
        shown.set(id, n);
        log.push(`replace ${id}`);
      },
      dismiss: (id) => {
        shown.delete(id);
        log.push(`dismiss ${id}`);
      },
    };
    return { sink, shown, log };
  }
  const A = "a".repeat(32);
  const B = "b".repeat(32);

  it("shows a spinner without a time limit, leaves it while the share runs, and replaces it once with the outcome", () => {
    const { sink, shown, log } = fakeSink();
    const follower = new ShareFollower(sink);
    const running = { [A]: share([["sending", null], ["delivered", null]], false, A) };
    follower.follow(en, A, 2, "All 2 online", running);
    expect(shown.get(1)).toEqual({ tone: "info", title: "Sending 2 files to all 2 online…", spinner: true, durationMs: Infinity });

    // Not done yet, or not ours: nothing changes.
    follower.check(en, { ...running, [B]: share([["delivered", null]], true, B) });
    expect(log).toEqual(["show 1"]);

    const settled = { [A]: share([["waiting", null], ["failed", "PC disconnected"]], true, A) };
    follower.check(en, settled);
    expect(shown.get(1)).toEqual({
      tone: "warning", title: "Files sent to 1 of 2 PCs", description: "1 PC: PC disconnected · 1 PC get them at the next login", durationMs: 8_000,
    });
    follower.check(en, settled);
    expect(log).toEqual(["show 1", "replace 1"]);
  });

  it("a share already done when its upload ends is summarised right away; each share keeps its own notification", () => {
    const { sink, shown, log } = fakeSink();
    const follower = new ShareFollower(sink);
    follower.follow(km, A, 1, "បានជ្រើស 1 គ្រឿង", {});
    follower.follow(km, B, 1, "បានជ្រើស 1 គ្រឿង", { [B]: share([["delivered", null]], true, B) });
    expect(shown.get(1)!.title).toBe("កំពុងផ្ញើឯកសារ 1 ទៅ បានជ្រើស 1 គ្រឿង…");
    expect(shown.get(2)).toMatchObject({ tone: "success", title: "បានផ្ញើឯកសារទៅកុំព្យូទ័រ 1 គ្រឿង", durationMs: 8_000 });
    expect(log).toEqual(["show 1", "show 2", "replace 2"]);
    follower.check(km, { [A]: share([["failed", "the files stopped arriving"]], true, A) });
    expect(shown.get(1)).toMatchObject({ tone: "danger", title: "មិនបានផ្ញើឯកសារ" });
  });

  it("forgetting takes away the spinners still running, and leaves the outcomes shown", () => {
    const { sink, shown, log } = fakeSink();
    const follower = new ShareFollower(sink);
    follower.follow(en, A, 1, "All 2 online", {});
    follower.follow(en, B, 1, "All 2 online", { [B]: share([["delivered", null]], true, B) });
    follower.forget();
    expect(log).toEqual(["show 1", "show 2", "replace 2", "dismiss 1"]);
    expect([...shown.keys()]).toEqual([2]);
    // A share that settles later has nothing left to replace.
    follower.check(en, { [A]: share([["delivered", null]], true, A) });
    expect(log).toHaveLength(4);
  });
});

describe("a notification replaced in place", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function host() {
    let sink: NoticeSink | null = null;
    function Grab() {
      sink = useNoticeSink();
      return null;
    }
    render(<NotificationsProvider><Grab /></NotificationsProvider>);
    return sink!;
  }
  const titles = () => [...document.querySelectorAll(".notice-title")].map((t) => t.textContent);
  const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it("a spinner stays until replaced; the outcome then lives its own time, not what was left of the old one", () => {
    const sink = host();
    let spinner = 0;
    let plain = 0;
    act(() => {
      spinner = sink.show({ tone: "info", title: "Sending…", spinner: true, durationMs: Infinity });
      plain = sink.show({ tone: "info", title: "Plain" });
    });
    expect(document.querySelector(".notice .spinner")).toBeTruthy();
    wait(5_000);
    act(() => sink.replace(plain, { tone: "success", title: "Plain done", durationMs: 8_000 }));
    // The old 6 s would end at 6 s; the new content has its full 8 s.
    wait(7_999);
    expect(titles()).toEqual(["Sending…", "Plain done"]);
    wait(1);
    expect(titles()).toEqual(["Sending…"]);
    wait(600_000);
    expect(titles()).toEqual(["Sending…"]);
    act(() => sink.replace(spinner, { tone: "warning", title: "Files sent to 2 PCs", durationMs: 8_000 }));
    expect(document.querySelector(".notice .spinner")).toBeNull();
    wait(7_999);
    expect(titles()).toEqual(["Files sent to 2 PCs"]);
    wait(1);
    expect(titles()).toEqual([]);
    // Gone meanwhile: shown anew.
    act(() => sink.replace(spinner, { tone: "success", title: "Again" }));
    expect(titles()).toEqual(["Again"]);
    act(() => sink.dismiss(spinner));
    expect(titles()).toEqual(["Again"]);
  });
});

describe("the Send Files dialog", () => {
  beforeEach(() => setLanguage("en"));
  afterEach(() => setLanguage("en"));

  // The dialog alone, with a send operation the test settles.
  function openDialog(title = "Send Files") {
    const calls: Array<{ files: File[]; progress: (f: number) => void; resolve: () => void; reject: (e: Error) => void }> = [];
    const onOpenChange = vi.fn();
    const send = (files: File[], progress: (f: number) => void) =>
      new Promise<void>((resolve, reject) => calls.push({ files, progress, resolve, reject }));
    const view = render(<SendFilesDialog open onOpenChange={onOpenChange} to="2 selected" send={send} />);
    const dialog = screen.getByRole("dialog", { name: title });
    const input = dialog.querySelector("input[type=file]") as HTMLInputElement;
    const sendButton = () => within(dialog).getByRole("button", { name: title === "Send Files" ? "Send" : "ផ្ញើ" }) as HTMLButtonElement;
    return { calls, onOpenChange, dialog, input, sendButton, view };
  }
  const names = (dialog: HTMLElement) => [...dialog.querySelectorAll(".file-list li")].map((li) => li.textContent);

  it("adds chosen and dropped files once each, resets the chooser, and sums them up", async () => {
    const user = userEvent.setup();
    const { dialog, input, sendButton } = openDialog();
    expect(dialog.textContent).toContain("To 2 selected");
    expect(sendButton().disabled).toBe(true);
    await user.upload(input, [real("a.txt", 5), real("b.txt", 2048)]);
    expect(input.value).toBe("");
    await user.upload(input, [real("a.txt", 5), real("a.txt", 6)]);
    fireEvent.drop(within(dialog).getByText("Drop files here"), { dataTransfer: { types: ["Files"], files: [real("b.txt", 2048), real("c.txt", 0)] } });
    expect(names(dialog)).toEqual(["a.txt1 KB✕", "b.txt2 KB✕", "a.txt1 KB✕", "c.txt0 KB✕"]);
    expect(within(dialog).getByText("4 files · 3 KB")).toBeTruthy();

    await user.click(within(dialog).getAllByRole("button", { name: "Remove a.txt" })[0]);
    await user.click(within(dialog).getByRole("button", { name: "Remove b.txt" }));
    await user.click(within(dialog).getByRole("button", { name: "Remove c.txt" }));
    expect(within(dialog).getByText("1 file · 1 KB")).toBeTruthy();
    expect(sendButton().disabled).toBe(false);
    expect(within(dialog).getByText("Saved in Documents › Talvek Kiv on each PC. Nothing opens by itself.")).toBeTruthy();
  });

  it("highlights the drop area only for a drag that carries files", () => {
    const { dialog } = openDialog();
    const area = dialog.querySelector(".drop-area") as HTMLElement;
    fireEvent.dragEnter(area, { dataTransfer: { types: ["text/plain"] } });
    expect(area.classList.contains("dragging")).toBe(false);
    fireEvent.dragEnter(area, { dataTransfer: { types: ["Files"] } });
    expect(area.classList.contains("dragging")).toBe(true);
    fireEvent.dragLeave(area, { dataTransfer: { types: ["Files"] } });
    expect(area.classList.contains("dragging")).toBe(false);
  });

  it("21 files or more than 200 MB show the limit as an alert and disable Send", async () => {
    const user = userEvent.setup();
    const { dialog, input, sendButton } = openDialog();
    await user.upload(input, [sized("big", 209_715_200)]);
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect(sendButton().disabled).toBe(false);
    await user.upload(input, [sized("one more byte", 1)]);
    expect(within(dialog).getByRole("alert").textContent).toBe("At most 200 MB at a time.");
    expect(sendButton().disabled).toBe(true);
    await user.upload(input, Array.from({ length: 19 }, (_, i) => sized(`s${i}`, 1)));
    expect(within(dialog).getByText("21 files · 200.0 MB")).toBeTruthy();
    expect(within(dialog).getByRole("alert").textContent).toBe("At most 20 files at a time.");
    await user.click(within(dialog).getByRole("button", { name: "Remove big" }));
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect(sendButton().disabled).toBe(false);
  });

  it("cannot be closed, added to or changed while uploading; shows the rounded percentage; closes empty on success", async () => {
    const user = userEvent.setup();
    const { calls, onOpenChange, dialog, input, sendButton } = openDialog();
    await user.upload(input, [real("a.txt", 5)]);
    await user.click(sendButton());
    expect(calls).toHaveLength(1);
    expect(calls[0].files.map((f) => f.name)).toEqual(["a.txt"]);
    const bar = within(dialog).getByRole("progressbar", { name: "Uploading…" });
    expect(bar.getAttribute("aria-valuenow")).toBe("0");
    act(() => calls[0].progress(0.425));
    expect(bar.getAttribute("aria-valuenow")).toBe("43");
    expect(within(dialog).getByText("43%")).toBeTruthy();
    expect(within(dialog).queryByText(/Saved in Documents/)).toBeNull();

    await user.keyboard("{Escape}");
    fireEvent.pointerDown(document.body);
    expect(onOpenChange).not.toHaveBeenCalled();
    for (const name of ["Cancel", "Send", "Choose Files…", "Remove a.txt"]) {
      expect((within(dialog).getByRole("button", { name }) as HTMLButtonElement).disabled, name).toBe(true);
    }
    fireEvent.drop(dialog.querySelector(".drop-area")!, { dataTransfer: { types: ["Files"], files: [real("b.txt", 1)] } });
    expect(names(dialog)).toEqual(["a.txt1 KB✕"]);

    await act(async () => calls[0].resolve());
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(within(dialog).queryByRole("progressbar")).toBeNull();
    expect(names(dialog)).toEqual([]);
  });

  it("a refusal shows in the reader's language, keeps the list, and Send works again", async () => {
    setLanguage("km");
    const user = userEvent.setup();
    const { calls, onOpenChange, dialog, input, sendButton } = openDialog("ផ្ញើឯកសារ");
    await user.upload(input, [real("a.txt", 5)]);
    await user.click(sendButton());
    await act(async () => calls[0].reject(new Error("Other files are still on their way. Try again in a moment.")));
    expect(within(dialog).getByRole("alert").textContent).toBe("ឯកសារផ្សេងទៀតកំពុងធ្វើដំណើរនៅឡើយ។ សូមព្យាយាមម្ដងទៀតបន្តិចទៀត។");
    expect(within(dialog).queryByRole("progressbar")).toBeNull();
    expect(names(dialog)).toEqual(["a.txt1 KB✕"]);
    expect(onOpenChange).not.toHaveBeenCalled();
    // Sending again clears the line.
    await user.click(sendButton());
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect(calls).toHaveLength(2);
  });
});

describe("sending from the lab screen", () => {
  beforeEach(() => installLabFakes());
  afterEach(() => vi.unstubAllGlobals());

  const DEVICES = [device("a"), device("b"), device("c", { presence: "offline" })];
  const bar = () => screen.getByRole("group", { name: "PC actions" });
  const notice = (title: string) => screen.getByText(title).closest(".notice") as HTMLElement;
  const shareEvent = (id: string, targets: Array<[string, FileStatus, string | null]>, isDone: boolean) => ({
    type: "share",
    share: {
      id, by: "ann", at: 1, files: [], uploaded: true, done: isDone,
      targets: targets.map(([device_id, status, error]) => ({ device_id, status, error })),
    },
  });

  it("the bar sends to every online PC with the empty list, counts the share, and the notification follows it", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab({ devices: DEVICES, klass: { name: "Maths", by: "ann", since: 1000 } });
    await user.click(within(bar()).getByRole("button", { name: "Send Files" }));
    const dialog = screen.getByRole("dialog", { name: "Send Files" });
    expect(dialog.textContent).toContain("To All 2 online");
    await user.upload(dialog.querySelector("input[type=file]") as HTMLInputElement, [real("a.bin", 300_000), real("e.txt", 0)]);
    await user.click(within(dialog).getByRole("button", { name: "Send" }));

    const offer = requests(sock, "share_files")[0];
    expect(offer).toMatchObject({ targets: [], files: [{ name: "a.bin", size: 300_000 }, { name: "e.txt", size: 0 }] });
    expect(within(dialog).getByRole("progressbar")).toBeTruthy();
    done(sock, offer);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(sock.binaries().map((b) => b.length - 20)).toEqual([262_144, 37_856]);
    expect(JSON.parse(localStorage.getItem("kiv-lesson")!).counts.files).toBe(1);

    const id = offer.share_id as string;
    const spinner = notice("Sending 2 files to all 2 online…");
    expect(spinner.querySelector(".spinner")).toBeTruthy();
    act(() => sock.receive(shareEvent(id, [["a", "delivered", null], ["b", "sending", null]], false)));
    expect(notice("Sending 2 files to all 2 online…")).toBe(spinner);
    act(() => sock.receive(shareEvent(id, [["a", "delivered", null], ["b", "failed", "the files stopped arriving"]], true)));
    const result = notice("Files sent to 1 of 2 PCs");
    expect(result).toBe(spinner);
    expect(result.textContent).toContain("1 PC: The files stopped arriving");
    expect(result.querySelector(".spinner")).toBeNull();
    client.stop();
  });

  it("a refusal of the hub stays in the dialog and nothing is counted", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab({ devices: DEVICES, klass: { name: "Maths", by: "ann", since: 1000 } });
    await user.click(within(bar()).getByRole("button", { name: "Send Files" }));
    const dialog = screen.getByRole("dialog", { name: "Send Files" });
    await user.upload(dialog.querySelector("input[type=file]") as HTMLInputElement, [real("a.bin", 10)]);
    await user.click(within(dialog).getByRole("button", { name: "Send" }));
    done(sock, requests(sock, "share_files")[0], "No PC is online to receive the files.");
    expect(await within(dialog).findByText("No PC is online to receive the files.")).toBeTruthy();
    expect(sock.binaries()).toEqual([]);
    expect(JSON.parse(localStorage.getItem("kiv-lesson")!).counts.files).toBe(0);
    expect(document.querySelector(".notice")).toBeNull();
    client.stop();
  });

  it("from the PC menu it goes to the selected online PCs, named in lower case", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab({ devices: DEVICES });
    await user.click(tileOf("a"));
    await user.click(tileOf("c"));
    fireEvent.contextMenu(tileOf("a"));
    await user.click(screen.getByRole("menuitem", { name: "Send Files…" }));
    const dialog = await screen.findByRole("dialog", { name: "Send Files" });
    expect(dialog.textContent).toContain("To 2 selected");
    await user.upload(dialog.querySelector("input[type=file]") as HTMLInputElement, [real("a.bin", 0)]);
    await user.click(within(dialog).getByRole("button", { name: "Send" }));
    const offer = requests(sock, "share_files")[0];
    expect(offer.targets).toEqual(["a"]);
    done(sock, offer);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(notice("Sending 1 file to 2 selected…")).toBeTruthy();
    client.stop();
  });

  // A file chosen and then dropped by closing must not go to the next targets.
  type User = ReturnType<typeof userEvent.setup>;
  it.each([
    ["Cancel", (user: User, dialog: HTMLElement) => user.click(within(dialog).getByRole("button", { name: "Cancel" }))],
    ["Escape", (user: User) => user.keyboard("{Escape}")],
    ["a click outside", (user: User) => user.click(document.querySelector(".bar-overlay")!)],
  ] as const)("closing with %s empties the list; the next opening, for other PCs, starts empty", async (_, close) => {
    const user = userEvent.setup();
    const { client, sock } = startLab({ devices: DEVICES });
    await user.click(tileOf("a"));
    await user.click(within(bar()).getByRole("button", { name: "Send Files" }));
    let dialog = screen.getByRole("dialog", { name: "Send Files" });
    await user.upload(dialog.querySelector("input[type=file]") as HTMLInputElement, [real("meant-to-drop.txt", 3)]);
    expect(within(dialog).getByText("1 file · 1 KB")).toBeTruthy();
    await close(user, dialog);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    await user.click(within(bar()).getByRole("button", { name: "Clear selection" }));
    await user.click(within(bar()).getByRole("button", { name: "Send Files" }));
    dialog = screen.getByRole("dialog", { name: "Send Files" });
    expect(dialog.textContent).toContain("To All 2 online");
    expect(dialog.querySelectorAll(".file-list li")).toHaveLength(0);
    expect(within(dialog).queryByText("meant-to-drop.txt")).toBeNull();
    expect((within(dialog).getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
    expect(requests(sock, "share_files")).toEqual([]);
    client.stop();
  });

  it("selected PCs that all went offline are never replaced by every online PC", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab({ devices: DEVICES });
    await user.click(tileOf("a"));
    await user.click(within(bar()).getByRole("button", { name: "Send Files" }));
    const dialog = screen.getByRole("dialog", { name: "Send Files" });
    await user.upload(dialog.querySelector("input[type=file]") as HTMLInputElement, [real("a.bin", 1)]);
    act(() => sock.receive({ type: "device", device: device("a", { presence: "offline" }) }));
    await user.click(within(dialog).getByRole("button", { name: "Send" }));
    expect(await within(dialog).findByText("No PC is online to receive the files.")).toBeTruthy();
    expect(requests(sock, "share_files")).toEqual([]);
    client.stop();
  });
});
