import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { device } from "../../../testing/fakes";
import { type Role, done, installLabFakes, requests, startLab as startLabWith, tileOf } from "../../../testing/labHarness";

// a and b online, c offline.
const DEVICES = [device("a"), device("b"), device("c", { presence: "offline" })];

const startLab = (devices: unknown[] = DEVICES, role: Role = "admin") => startLabWith({ devices, role });

const tile = tileOf;
const selectedIds = () => [...document.querySelectorAll(".tile[aria-pressed='true']")].map((t) => (t as HTMLElement).dataset.device);
const menu = () => screen.getByRole("menu");
const item = (name: string) => within(menu()).getByRole("menuitem", { name });
const enabledItems = () =>
  within(menu()).getAllByRole("menuitem").filter((i) => i.getAttribute("aria-disabled") !== "true").map((i) => i.textContent);

beforeEach(() => {
  installLabFakes();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the PC menu", () => {
  it("a right click outside the selection selects that PC alone; inside, the selection stays", async () => {
    const user = userEvent.setup();
    const { client } = startLab();
    await user.click(tile("a"));
    await user.click(tile("b"));
    fireEvent.contextMenu(tile("c"));
    expect(selectedIds()).toEqual(["c"]);
    expect(screen.getByRole("menu", { name: "Actions for c" })).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();

    await user.click(tile("a"));
    fireEvent.contextMenu(within(tile("a")).getByText("a"));
    expect(selectedIds()).toEqual(["a", "c"]);
    expect(screen.getByRole("menu", { name: "Actions for 2 PCs" })).toBeTruthy();
    expect(within(menu()).getByText("2 PCs")).toBeTruthy();
    expect(item("Remove 2 PCs from Lab…")).toBeTruthy();
    expect(within(menu()).queryByRole("menuitem", { name: "Get Info" })).toBeNull();
    client.stop();
  });

  it("opens from the menu key and Shift+F10 at the tile's centre", async () => {
    const { client } = startLab();
    for (const key of [{ key: "ContextMenu" }, { key: "F10", shiftKey: true }]) {
      const t = tile("b");
      t.getBoundingClientRect = () => ({ left: 100, top: 40, width: 200, height: 120, right: 300, bottom: 160, x: 100, y: 40, toJSON() {} });
      t.focus();
      fireEvent.keyDown(t, key);
      expect(screen.getByRole("menu", { name: "Actions for b" })).toBeTruthy();
      const anchor = document.querySelector(".pc-menu-anchor") as HTMLElement;
      expect([anchor.style.left, anchor.style.top]).toEqual(["200px", "100px"]);
      expect(selectedIds()).toEqual(["b"]);
      fireEvent.keyDown(menu(), { key: "Escape" });
      expect(screen.queryByRole("menu")).toBeNull();
    }
    // Closed from the keyboard, the focus goes back to the tile.
    await waitFor(() => expect(document.activeElement).toBe(tile("b")));
    // F10 alone is not the menu key
    fireEvent.keyDown(tile("a"), { key: "F10" });
    expect(screen.queryByRole("menu")).toBeNull();
    client.stop();
  });

  it("while disconnected the menu still opens and only Get Info can be chosen", () => {
    vi.useFakeTimers();
    const { client, sock } = startLab();
    act(() => sock.serverClose(1006));
    fireEvent.contextMenu(tile("a"));
    expect(enabledItems()).toEqual(["Get Info"]);
    expect(within(menu()).getAllByRole("menuitem").length).toBeGreaterThan(10);
    client.stop();
  });

  it("a teacher's menu has neither Rename nor removal", () => {
    const { client } = startLab(DEVICES, "teacher");
    fireEvent.contextMenu(tile("a"));
    expect(within(menu()).queryByRole("menuitem", { name: "Rename…" })).toBeNull();
    expect(within(menu()).queryByRole("menuitem", { name: /^Remove/ })).toBeNull();
    expect(item("Get Info")).toBeTruthy();
    client.stop();
  });

  it("runs its actions on the selected PCs through the runner", async () => {
    const user = userEvent.setup();
    const pcs = [
      device("a", { hand: { note: null, since: 1 } }),
      device("b", { locked: true, power: { op: "restart", at: Date.now() + 60_000 } }),
      device("c", { presence: "offline" }),
    ];
    const cases: Array<[string, unknown, string[]]> = [
      ["Lock", { kind: "lock", message: null, blank: false }, ["a", "b"]],
      ["Blank Screens", { kind: "lock", message: null, blank: true }, ["a", "b"]],
      ["Turn Internet Off", { kind: "internet", on: false }, ["a", "b"]],
      ["Lower Hand", { kind: "lower_hand" }, ["a"]],
      ["Cancel Restart", { kind: "cancel_power" }, ["b"]],
    ];
    const { client, sock } = startLab(pcs);
    for (const [name, action, targets] of cases) {
      await user.click(tile("a"));
      await user.click(tile("b"));
      await user.click(tile("c"));
      fireEvent.contextMenu(tile("a"));
      await user.click(item(name));
      const sent = requests(sock, "command").pop()!;
      expect(sent, name).toMatchObject({ targets, action });
      act(() => sock.receive({ type: "command_result", result: { request_id: sent.request_id, action: "x", sent: targets.length, ok: targets.length, failed: [] } }));
      await user.keyboard("{Escape}");
    }
    await user.click(tile("a"));
    await user.click(tile("c"));
    fireEvent.contextMenu(tile("c"));
    await user.click(item("Turn On"));
    const wake = requests(sock, "wake").pop()!;
    expect(wake).toMatchObject({ targets: ["c"] });
    act(() => sock.receive({ type: "command_result", result: { request_id: wake.request_id, action: "wake", sent: 1, ok: 1, failed: [] } }));

    // Results wait, hidden, while the menu is open.
    const notices = document.querySelector(".notices") as HTMLElement;
    expect(await screen.findByText("Wake-up sent to 1 PC")).toBeTruthy();
    expect(notices.hidden).toBe(false);
    fireEvent.contextMenu(tile("a"));
    expect(notices.hidden).toBe(true);
    await user.keyboard("{Escape}");
    expect(notices.hidden).toBe(false);
    expect(screen.getByText("Wake-up sent to 1 PC")).toBeTruthy();
    client.stop();
  });

  it("closes for good when its PC leaves the list: results show again, and the next selection opens no menu", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    await user.click(screen.getByRole("button", { name: "Lock" }));
    const lock = requests(sock, "command").pop()!;
    act(() => sock.receive({ type: "command_result", result: { request_id: lock.request_id, action: "lock", sent: 2, ok: 2, failed: [] } }));
    expect(await screen.findByText("2 PCs locked")).toBeTruthy();
    const notices = document.querySelector(".notices") as HTMLElement;
    fireEvent.contextMenu(tile("b"));
    expect(screen.getByRole("menu", { name: "Actions for b" })).toBeTruthy();
    expect(notices.hidden).toBe(true);

    // Removed elsewhere while its menu is open.
    act(() => sock.receive({ type: "snapshot", devices: [device("a"), device("c", { presence: "offline" })] }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(notices.hidden).toBe(false);
    await user.click(tile("a"));
    expect(selectedIds()).toEqual(["a"]);
    expect(screen.queryByRole("menu")).toBeNull();
    client.stop();
  });
});

describe("the menu's forms", () => {
  it("open the bar's form of the same name, for the selected PCs, once the menu has closed", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    const cases: Array<[string, "dialog" | "alertdialog", string]> = [
      ["Lock with Message…", "dialog", "Lock with Message"],
      ["Send Message…", "dialog", "Send Message"],
      ["Open Website…", "dialog", "Open Website"],
      ["Send Files…", "dialog", "Send Files"],
      ["Block Websites…", "dialog", "Block Websites"],
      ["Restart…", "alertdialog", "Restart 2 PCs?"],
      ["Shut Down…", "alertdialog", "Shut Down 2 PCs?"],
      ["Log Out…", "alertdialog", "Log Out 2 PCs?"],
    ];
    await user.click(tile("a"));
    await user.click(tile("b"));
    for (const [entry, role, name] of cases) {
      fireEvent.contextMenu(tile("a"));
      await user.click(item(entry));
      const form = await screen.findByRole(role, { name });
      expect(screen.queryByRole("menu")).toBeNull();
      if (role === "alertdialog") expect(form.textContent).toContain("Students get 30 seconds to save their work.");
      await user.keyboard("{Escape}");
      expect(screen.queryByRole(role, { name })).toBeNull();
    }
    // One of them through to the PCs: Restart asks, then sends to the selected online PCs.
    fireEvent.contextMenu(tile("b"));
    await user.click(item("Restart…"));
    await user.click(within(await screen.findByRole("alertdialog", { name: "Restart 2 PCs?" })).getByRole("button", { name: "Restart 2 PCs" }));
    expect(requests(sock, "command").pop()).toMatchObject({ targets: ["a", "b"], action: { kind: "power", op: "restart" } });
    client.stop();
  });
});

describe("Get Info, Rename and removal", () => {
  it("Get Info opens once the menu has closed, takes the focus, follows the PC and closes when it leaves", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab([device("a", { hostname: "host-a", user: "sok" }), device("b")]);
    fireEvent.contextMenu(tile("a"));
    await user.click(item("Get Info"));
    const dialog = await screen.findByRole("dialog", { name: "sok" });
    expect(screen.queryByRole("menu")).toBeNull();
    await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
    const value = (label: string) => within(dialog).getByText(label).nextElementSibling?.textContent;
    expect(value("Student")).toBe("sok");
    act(() => sock.receive({ type: "device", device: device("a", { hostname: "host-a", user: "dara", locked: true }) }));
    expect(value("Student")).toBe("dara");
    expect(value("Status")).toBe("Locked");
    expect(screen.getByRole("dialog", { name: "dara" })).toBe(dialog);
    act(() => sock.receive({ type: "snapshot", devices: [device("b")] }));
    expect(screen.queryByRole("dialog")).toBeNull();
    client.stop();
  });

  it("Rename suggests a name, sends nothing when unchanged, and shows a refusal under the field", async () => {
    const user = userEvent.setup();
    const pcs = [device("a", { name: "PC 1" }), device("b", { name: "PC 2" }), device("c", { name: "PC4" }), device("d", { hostname: "host-d" })];
    const { client, sock } = startLab(pcs);
    fireEvent.contextMenu(tile("d"));
    await user.click(item("Rename…"));
    const dialog = await screen.findByRole("dialog", { name: "Rename PC" });
    const field = within(dialog).getByLabelText("Name") as HTMLInputElement;
    expect(field.value).toBe("PC 3");
    expect(field.placeholder).toBe("host-d");
    expect(within(dialog).getByText("Computer name: host-d")).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(field));

    await user.click(within(dialog).getByRole("button", { name: "Save" }));
    const sent = requests(sock, "rename_pc").pop()!;
    expect(sent).toMatchObject({ device_id: "d", name: "PC 3" });
    expect((within(dialog).getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
    done(sock, sent, "Another PC already has this name.");
    const error = await within(dialog).findByRole("alert");
    expect(error.textContent).toBe("Another PC already has this name.");
    expect(field.getAttribute("aria-describedby")).toBe(error.id);
    expect(screen.getByRole("dialog", { name: "Rename PC" })).toBe(dialog);

    await user.clear(field);
    await user.type(field, "  PC 5 ");
    await user.click(within(dialog).getByRole("button", { name: "Save" }));
    done(sock, requests(sock, "rename_pc").pop()!);
    expect(await screen.findByText("Named PC 5")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();

    // A named PC starts with its name; unchanged sends nothing; empty shows the hostname again.
    fireEvent.contextMenu(tile("a"));
    await user.click(item("Rename…"));
    const again = await screen.findByRole("dialog", { name: "Rename PC" });
    expect((within(again).getByLabelText("Name") as HTMLInputElement).value).toBe("PC 1");
    const count = requests(sock, "rename_pc").length;
    await user.type(within(again).getByLabelText("Name"), " {Enter}");
    expect(requests(sock, "rename_pc")).toHaveLength(count);
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.contextMenu(tile("a"));
    await user.click(item("Rename…"));
    const third = await screen.findByRole("dialog", { name: "Rename PC" });
    await user.clear(within(third).getByLabelText("Name"));
    await user.click(within(third).getByRole("button", { name: "Save" }));
    const cleared = requests(sock, "rename_pc").pop()!;
    expect(cleared).toMatchObject({ device_id: "a", name: "" });
    done(sock, cleared);
    expect(await screen.findByText("Shown as a again")).toBeTruthy();
    client.stop();
  });

  it("an answer after Rename was cancelled changes nothing on screen", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    fireEvent.contextMenu(tile("a"));
    await user.click(item("Rename…"));
    const dialog = await screen.findByRole("dialog", { name: "Rename PC" });
    await user.click(within(dialog).getByRole("button", { name: "Save" }));
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    done(sock, requests(sock, "rename_pc").pop()!);
    await act(() => Promise.resolve());
    expect(screen.queryByText(/^Named/)).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    client.stop();
  });

  it("removes three PCs one at a time; the second failing gives 2 of 3 with its reason", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    for (const id of ["a", "b", "c"]) await user.click(tile(id));
    fireEvent.contextMenu(tile("b"));
    await user.click(item("Remove 3 PCs from Lab…"));
    const confirm = await screen.findByRole("alertdialog", { name: "Remove 3 PCs from the lab?" });
    expect(within(confirm).getByText("They leave the lab now. To bring them back, add them again with a new code.")).toBeTruthy();
    await user.click(within(confirm).getByRole("button", { name: "Remove 3 PCs" }));

    const answers: Array<[string, string | null]> = [["a", null], ["b", "Could not save the PC name."], ["c", null]];
    for (const [i, [id, error]] of answers.entries()) {
      await waitFor(() => expect(requests(sock, "unpair")).toHaveLength(i + 1));
      const sent = requests(sock, "unpair")[i];
      expect(sent).toMatchObject({ device_id: id });
      done(sock, sent, error);
    }
    const note = (await screen.findByText("2 of 3 PCs removed")).closest(".notice") as HTMLElement;
    expect(note.getAttribute("role")).toBe("alert");
    expect(note.textContent).toContain("Could not save the PC name.");
    expect(selectedIds()).toEqual([]);
    expect(requests(sock, "unpair")).toHaveLength(3);
    client.stop();
  });

  it("removing one PC from Get Info closes it and says so", async () => {
    const user = userEvent.setup();
    const { client, sock } = startLab();
    fireEvent.contextMenu(tile("c"));
    await user.click(item("Get Info"));
    const info = await screen.findByRole("dialog", { name: "c" });
    await user.click(within(info).getByRole("button", { name: "Remove from Lab…" }));
    const confirm = await screen.findByRole("alertdialog", { name: "Remove 1 PC from the lab?" });
    expect(within(confirm).getByText("It leaves the lab now. To bring it back, add it again with a new code.")).toBeTruthy();
    await user.click(within(confirm).getByRole("button", { name: "Remove 1 PC" }));
    await waitFor(() => expect(requests(sock, "unpair")).toHaveLength(1));
    done(sock, requests(sock, "unpair")[0]);
    expect(await screen.findByText("1 PC removed")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    client.stop();
  });
});
