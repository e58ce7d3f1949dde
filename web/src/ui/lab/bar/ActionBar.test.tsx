import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { FakeSocket, device } from "../../../testing/fakes";
import { type Role, installLabFakes, startLab as startLabWith, tileOf } from "../../../testing/labHarness";

// Three PCs: a and b online, c offline.
const DEVICES = [device("a"), device("b"), device("c", { presence: "offline" })];

const startLab = (devices: unknown[] = DEVICES, role: Role = "admin") => startLabWith({ devices, role });

const tile = tileOf;
const lastCommand = (sock: FakeSocket) => sock.lastOfType("command") as { request_id: string; targets: string[]; action: unknown };
// A notification found by its title, once the answer's promise has settled.
async function notice(title: string | RegExp, role: "status" | "alert" = "status") {
  const el = (await screen.findByText(title)).closest(".notice") as HTMLElement;
  expect(el.getAttribute("role")).toBe(role);
  return el;
}

function answer(sock: FakeSocket, sent: number, ok: number, failed: Array<[string, string]> = []) {
  const c = lastCommand(sock);
  // The result names the action as the audit does: a power action by its operation.
  const a = c.action as { kind: string; op?: string };
  const action = a.kind === "power" ? a.op : a.kind;
  act(() => sock.receive({
    type: "command_result",
    result: { request_id: c.request_id, action, sent, ok, failed: failed.map(([device_id, error]) => ({ device_id, error })) },
  }));
}

// Generous time per test: the whole suite runs its files in parallel on a busy machine.
beforeEach(() => {
  installLabFakes();
  localStorage.clear();
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe("runAction from the bar", { timeout: 30_000 }, () => {
  it("nothing selected: every online tile is busy, targets are [], and failures become marks with Try Again", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "Lock" }));
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "lock", message: null, blank: false } });
    expect(within(tile("a")).getByText("Locking…")).toBeTruthy();
    expect(within(tile("b")).getByText("Locking…")).toBeTruthy();
    expect(within(tile("c")).queryByText("Locking…")).toBeNull();

    answer(sock, 2, 1, [["b", "PC did not answer"], ["gone", "unknown PC"]]);
    const note = await notice("1 of 2 PCs locked", "status");
    expect(note.textContent).toContain("1 PC: PC did not answer · 1 PC: Unknown PC");
    expect(screen.queryByText("Locking…")).toBeNull();
    expect(within(tile("b")).getByText("Didn't lock")).toBeTruthy();
    expect(within(tile("b")).getByText("PC did not answer")).toBeTruthy();
    expect(within(tile("a")).queryByText("Didn't lock")).toBeNull();

    // The tile's Try Again re-sends to that PC only; its mark gives way to the busy text.
    await user.click(within(tile("b")).getByRole("button", { name: "Try Again" }));
    expect(lastCommand(sock)).toMatchObject({ targets: ["b"], action: { kind: "lock" } });
    expect(within(tile("b")).getByText("Locking…")).toBeTruthy();
    expect(within(tile("b")).queryByText("Didn't lock")).toBeNull();
    expect(tile("a").getAttribute("aria-pressed")).toBe("false");

    // The notification's Try Again runs the same action on exactly the failed PCs.
    await user.click(within(note).getByRole("button", { name: "Try Again (2 PCs)" }));
    expect(lastCommand(sock)).toMatchObject({ targets: ["b", "gone"], action: { kind: "lock" } });
    client.stop();
  });

  it("a refused request shows Not sent as an alert and clears the busy texts", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "Lock" }));
    const c = lastCommand(sock);
    act(() => sock.receive({ type: "done", request_id: c.request_id, ok: false, error: "Only lab admins can do this." }));
    const alert = await notice("Not sent", "alert");
    expect(alert.textContent).toContain("Only lab admins can do this.");
    expect(screen.queryByText("Locking…")).toBeNull();
    client.stop();
  });

  it("counts locks, messages and websites for the class this computer follows", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    act(() => sock.receive({ type: "class", class: { name: "Maths", by: "ann", since: 1000 } }));
    const counts = () => JSON.parse(localStorage.getItem("kiv-lesson")!).counts;
    expect(counts()).toMatchObject({ locks: 0, messages: 0, websites: 0 });

    await user.click(screen.getByRole("button", { name: "Lock" }));
    await user.click(screen.getByRole("button", { name: "Other ways to lock" }));
    await user.click(screen.getByRole("menuitem", { name: "Blank Screens" }));
    await user.click(screen.getByRole("button", { name: "Message" }));
    await user.type(screen.getByLabelText("Message"), "  Save now  ");
    await user.click(screen.getByRole("button", { name: "Send" }));
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "message", text: "Save now" } });
    await user.click(screen.getByRole("button", { name: "Internet and websites" }));
    await user.click(screen.getByRole("menuitem", { name: /Turn Internet Off/ }));
    expect(counts()).toMatchObject({ locks: 2, messages: 1, websites: 0 });
    client.stop();
  });
});

describe("power", { timeout: 30_000 }, () => {
  it("confirms with the target count, then shows the 30-second notification whose Cancel reaches the PCs that did not fail", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(tile("a"));
    await user.click(tile("b"));
    await user.click(screen.getByRole("button", { name: "More" }));
    await user.click(screen.getByRole("menuitem", { name: "Restart…" }));
    const dialog = screen.getByRole("alertdialog", { name: "Restart 2 PCs?" });
    expect(dialog.textContent).toContain("Students get 30 seconds to save their work.");
    await user.click(within(dialog).getByRole("button", { name: "Restart 2 PCs" }));
    expect(lastCommand(sock)).toMatchObject({ targets: ["a", "b"], action: { kind: "power", op: "restart" } });

    answer(sock, 2, 1, [["b", "PC did not answer"]]);
    const note = await notice("1 PC restart in 30 seconds", "status");
    expect(note.textContent).toContain("1 PC: PC did not answer");
    expect(screen.queryByText(/1 of 2 PCs restarting/)).toBeNull();
    await user.click(within(note).getByRole("button", { name: "Cancel" }));
    expect(lastCommand(sock)).toMatchObject({ targets: ["a"], action: { kind: "cancel_power" } });
    expect(screen.queryByText(/restart in 30 seconds/)).toBeNull();
    client.stop();
  });

  it("every PC failing gives the ordinary result with Try Again", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "More" }));
    await user.click(screen.getByRole("menuitem", { name: "Shut Down…" }));
    await user.click(screen.getByRole("button", { name: "Shut Down 2 PCs" }));
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "power", op: "shutdown" } });
    answer(sock, 2, 0, [["a", "PC is offline"], ["b", "PC is offline"]]);
    const alert = await notice("0 of 2 PCs shutting down", "alert");
    expect(within(alert).getByRole("button", { name: "Try Again (2 PCs)" })).toBeTruthy();
    expect(screen.queryByText(/in 30 seconds/)).toBeNull();
    client.stop();
  });
});

describe("the bar's forms and menus", { timeout: 30_000 }, () => {
  it("Message refuses an empty text; Open Website starts at https://, refuses other schemes and sends one scheme", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "Message" }));
    expect(screen.getByText("To All 2 online")).toBeTruthy();
    await user.type(screen.getByLabelText("Message"), "   ");
    await user.click(screen.getByRole("button", { name: "Send" }));
    expect(screen.getByText("Write a message first.")).toBeTruthy();
    expect(lastCommand(sock)).toBeUndefined();
    await user.keyboard("{Escape}");

    await user.click(screen.getByRole("button", { name: "Open" }));
    const field = screen.getByLabelText("Website address") as HTMLInputElement;
    expect(field.value).toBe("https://");
    await user.clear(field);
    await user.type(field, "ftp://x");
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Open" }));
    expect(screen.getByText("Type the address after https://")).toBeTruthy();
    expect(lastCommand(sock)).toBeUndefined();
    await user.clear(field);
    await user.type(field, "https://https://example.com");
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Open" }));
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "open_url", url: "https://example.com" } });
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Open" }));
    expect((screen.getByLabelText("Website address") as HTMLInputElement).value).toBe("https://");
    client.stop();
  });

  it("Block Websites opens with the targets' sites, offers the quick sites not typed yet, and sends normalised names", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab([device("a", { blocked: ["b.com"] }), device("b", { blocked: ["a.com", "b.com"] })]);
    await user.click(screen.getByRole("button", { name: "Internet and websites" }));
    await user.click(screen.getByRole("menuitem", { name: "Block Websites…" }));
    const dialog = screen.getByRole("dialog", { name: "Block Websites" });
    const field = within(dialog).getByLabelText("Websites") as HTMLTextAreaElement;
    expect(field.value).toBe("a.com\nb.com");
    await user.click(within(dialog).getByRole("button", { name: "youtube.com" }));
    expect(field.value).toBe("a.com\nb.com\nyoutube.com");
    expect(within(dialog).queryByRole("button", { name: "youtube.com" })).toBeNull();
    expect(within(dialog).getByRole("button", { name: "tiktok.com" })).toBeTruthy();

    await user.type(field, "\nlocalhost, x");
    await user.click(within(dialog).getByRole("button", { name: "Block" }));
    expect(within(dialog).getByText("Not website names: localhost, x")).toBeTruthy();
    expect(lastCommand(sock)).toBeUndefined();

    await user.clear(field);
    await user.type(field, "WWW.Example.com/path, *.example.com");
    await user.click(within(dialog).getByRole("button", { name: "Block" }));
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "block_sites", sites: ["example.com"] } });
    expect(screen.queryByRole("dialog")).toBeNull();
    client.stop();
  });

  // Cancel keeps what was typed (Block Websites starts again from the targets'
  // sites), and the check's problem does not outlive the opening.
  it.each([
    ["Send Message", ["Message"], "Message", "  ", "Send", "Write a message first.", "  "],
    ["Open Website", ["Open"], "Website address", "ftp://x", "Open", "Type the address after https://", "ftp://x"],
    ["Lock with Message", ["Other ways to lock", "Lock with Message…"], "Lock screen text", "  ", "Lock", "Write the text first.", "  "],
    ["Block Websites", ["Internet and websites", "Block Websites…"], "Websites", "localhost", "Block", "Not website names: localhost", "b.com"],
  ] as const)("%s: a refused text shows its problem; Cancel and opening again", async (title, path, label, typed, cta, problem, reopened) => {
    const user = userEvent.setup();
    const { client, sock } = startLab([device("a", { blocked: ["b.com"] }), device("b")]);
    const open = async () => {
      await user.click(screen.getByRole("button", { name: path[0] }));
      if (path.length > 1) await user.click(await screen.findByRole("menuitem", { name: path[1] }));
      const form = await screen.findByRole("dialog", { name: title });
      return { form, field: within(form).getByLabelText(label) as HTMLInputElement | HTMLTextAreaElement };
    };
    let { form, field } = await open();
    await user.clear(field);
    await user.type(field, typed);
    await user.click(within(form).getByRole("button", { name: cta }));
    expect(within(form).getByRole("alert").textContent).toBe(problem);
    expect(field.getAttribute("aria-invalid")).toBe("true");
    await user.click(within(form).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    ({ form, field } = await open());
    expect(field.value).toBe(reopened);
    expect(within(form).queryByRole("alert")).toBeNull();
    expect(field.getAttribute("aria-invalid")).toBe("false");
    expect(lastCommand(sock)).toBeUndefined();
    client.stop();
  });

  it("Allow All Websites is disabled while no target blocks a site", async () => {
    const user = userEvent.setup();
    const { client } = startLab();
    await user.click(screen.getByRole("button", { name: "Internet and websites" }));
    expect(screen.getByRole("menuitem", { name: "Allow All Websites" }).getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("menuitem", { name: /Turn Internet Off/ })).toBeTruthy();
    client.stop();
  });

  it("Lock reads Unlock when every target is locked, and L follows it; with no target L does nothing", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab([device("a", { locked: true }), device("b", { locked: true }), device("c", { presence: "offline" })]);
    expect(screen.getByRole("button", { name: "Unlock" })).toBeTruthy();
    await user.keyboard("l");
    expect(lastCommand(sock)).toMatchObject({ targets: [], action: { kind: "unlock" } });
    answer(sock, 2, 2);
    await notice("2 PCs unlocked");

    // Only the offline PC selected: nothing to act on.
    await user.click(tile("c"));
    expect((screen.getByRole("button", { name: "Lock" }) as HTMLButtonElement).disabled).toBe(true);
    const before = sock.texts().length;
    await user.keyboard("L");
    expect(sock.texts().length).toBe(before);
    expect(screen.getByText("1 selected")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Clear selection" }));
    expect(screen.getByText("All 2 online")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Clear selection" })).toBeNull();
    client.stop();
  });

  it("notifications are hidden, not dropped, while a bar menu is open", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "Lock" }));
    answer(sock, 2, 2);
    const note = await notice("2 PCs locked");
    await user.click(screen.getByRole("button", { name: "More" }));
    expect(note.closest(".notices")!.hasAttribute("hidden")).toBe(true);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByText("2 PCs locked").closest(".notices")!.hasAttribute("hidden")).toBe(false);
    client.stop();
  });

  // The dialog takes the focus, and the menu's focus return to More does not take it back.
  it.each([
    ["View Screen", "dialog", "host-a's screen"],
    ["Get Info", "dialog", "host-a"],
    ["Rename…", "dialog", "Rename PC"],
    ["Remove 1 PC from Lab…", "alertdialog", "Remove 1 PC from the lab?"],
  ] as const)("More's %s opens its dialog, which keeps the focus and leaves the page usable once closed", async (entry, role, name) => {
    const user = userEvent.setup();
    const { client } = startLab([device("a", { hostname: "host-a" }), device("b")]);
    await user.click(tile("a"));
    const more = screen.getByRole("button", { name: "More" });
    await user.click(more);
    await user.click(screen.getByRole("menuitem", { name: entry }));
    const dialog = await screen.findByRole(role, { name });
    expect(screen.queryByRole("menu")).toBeNull();
    await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
    // Focus moves settle within a few frames; it must still be inside afterwards.
    await act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(document.activeElement).not.toBe(more);
    // Closed again, it leaves the page usable.
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole(role)).toBeNull());
    expect(document.body.style.pointerEvents).toBe("");
    client.stop();
  });

  it("More offers Turn On for the PCs that are not online", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "More" }));
    await user.click(screen.getByRole("menuitem", { name: "Turn On 1 PC" }));
    expect(sock.lastOfType("wake")).toMatchObject({ targets: [] });
    expect(within(tile("c")).getByText("Waking…")).toBeTruthy();
    expect(within(tile("a")).queryByText("Waking…")).toBeNull();

    await user.click(tile("a"));
    await user.click(screen.getByRole("button", { name: "More" }));
    expect(screen.getByRole("menuitem", { name: "Turn On" }).getAttribute("aria-disabled")).toBe("true");
    client.stop();
  });
});

describe("presenting", { timeout: 30_000 }, () => {
  const presenting = (sock: FakeSocket, by: string | null) =>
    act(() => sock.receive({ type: "presenting", presenting: by ? { by, mode: "window", targets: [], since: 1 } : null }));

  it("the banner names who presents; an admin's Stop Presenting shows a refusal; a browser has no Present menu", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    expect(screen.queryByRole("button", { name: "Present your screen" })).toBeNull();
    presenting(sock, "<b>Bo</b>");
    expect(screen.getByText("<b>Bo</b> is presenting")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Stop Presenting" }));
    const stop = sock.lastOfType("stop_presenting") as { request_id: string };
    act(() => sock.receive({ type: "done", request_id: stop.request_id, ok: false, error: "Only the teacher who is presenting can stop it." }));
    expect((await notice("Command not sent", "alert")).textContent).toContain("Only the teacher who is presenting can stop it.");
    presenting(sock, null);
    expect(screen.queryByText("<b>Bo</b> is presenting")).toBeNull();
    client.stop();
  });

  it("a teacher sees the banner without Stop Presenting", () => {
    const { client, sock } = startLab(DEVICES, "teacher");
    presenting(sock, "Bo");
    expect(screen.getByText("Bo is presenting")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Stop Presenting" })).toBeNull();
    client.stop();
  });

  it("inside the app, Present hands the token, targets and mode to present_start and shows its refusal", async () => {
    const calls: Array<[string, unknown]> = [];
    vi.stubGlobal("kivShell", {
      invoke: (command: string, args: unknown) => {
        calls.push([command, args]);
        return command === "present_start" ? Promise.reject("unavailable") : Promise.resolve({ state: "local" });
      },
      setTitle: () => {},
      setTheme: () => {},
    });
    const user = userEvent.setup();
    const { client } = startLab();
    await user.click(tile("b"));
    await user.click(screen.getByRole("button", { name: "Present your screen" }));
    await user.click(screen.getByRole("menuitem", { name: /Full Screen/ }));
    await notice("Presenting needs the Talvek Kiv app on Windows or Mac.", "alert");
    expect(calls.filter(([c]) => c === "present_start")).toEqual([["present_start", { token: "t", targets: ["b"], mode: "full_screen" }]]);
    client.stop();
  });
});
