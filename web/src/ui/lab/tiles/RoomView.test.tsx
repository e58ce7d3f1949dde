import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Room } from "../../../client/protocol";
import { en } from "../../../i18n/en";
import { km } from "../../../i18n/km";
import { setLanguage } from "../../../i18n/language";
import { FakeSocket, device } from "../../../testing/fakes";
import { installLabFakes, requests, startLab, type Role } from "../../../testing/labHarness";

beforeEach(() => installLabFakes());
afterEach(() => vi.unstubAllGlobals());

const pcs = [device("a", { hostname: "PC 1" }), device("b", { hostname: "PC 2", user: "sok" }), device("c", { hostname: "PC 3" })];

function roomLab(room: Room, role: Role = "admin") {
  localStorage.setItem("kiv-view", "room");
  const lab = startLab({ devices: pcs, role });
  act(() => lab.sock.receive({ type: "room", room }));
  return lab;
}

async function answer(sock: FakeSocket, request: Record<string, unknown>, error: string | null = null) {
  await act(async () => sock.receive({ type: "done", request_id: request.request_id, ok: error === null, error }));
}

const drag = (id: string) => ({ dataTransfer: { types: ["text/plain"], getData: () => id, setData: () => {}, dropEffect: "", effectAllowed: "" } });

describe("an empty room", () => {
  it("offers a teacher the grid", () => {
    roomLab({ rows: 2, cols: 2, seats: [] }, "teacher");
    expect(screen.getByText("This room isn't arranged yet")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Place PCs in Order" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Arrange Room" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show Grid" }));
    expect(localStorage.getItem("kiv-view")).toBe("grid");
  });

  it("places the PCs in order for an admin, one request at a time", async () => {
    const { sock } = roomLab({ rows: 1, cols: 2, seats: [] });
    expect(screen.getByText("Arrange the room")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Place PCs in Order" }));
    expect((screen.getByRole("button", { name: "Place PCs in Order" }) as HTMLButtonElement).disabled).toBe(true);
    const grow = requests(sock, "set_room")[0];
    expect(grow).toMatchObject({ rows: 2, cols: 2 });
    expect(requests(sock, "set_seat")).toEqual([]);
    await answer(sock, grow);
    for (let i = 0; i < 3; i++) {
      expect(requests(sock, "set_seat")).toHaveLength(i + 1);
      await answer(sock, requests(sock, "set_seat")[i]);
    }
    expect(requests(sock, "set_seat").map((m) => [m.device_id, m.seat])).toEqual([
      ["a", { row: 0, col: 0 }], ["b", { row: 0, col: 1 }], ["c", { row: 1, col: 0 }],
    ]);
    expect(screen.getByText("3 PCs placed. Drag any that sit elsewhere.")).toBeTruthy();
  });

  it("stops at the first refusal with the reason", async () => {
    const { sock } = roomLab({ rows: 2, cols: 2, seats: [] });
    fireEvent.click(screen.getByRole("button", { name: "Place PCs in Order" }));
    await answer(sock, requests(sock, "set_seat")[0]);
    await answer(sock, requests(sock, "set_seat")[1], "Could not save the room.");
    expect(requests(sock, "set_seat")).toHaveLength(2);
    expect(screen.getByText("Couldn't change the room")).toBeTruthy();
    expect(screen.getByText("Could not save the room.")).toBeTruthy();
  });
});

describe("arranging", () => {
  const placed: Room = { rows: 2, cols: 2, seats: [{ device_id: "a", seat: { row: 0, col: 0 } }, { device_id: "b", seat: { row: 0, col: 1 } }] };

  it("starts from the header, disables the rows, and ends with Done or the view switch", () => {
    roomLab(placed);
    expect((screen.getByRole("button", { name: "Select row 1" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Room" }));
    expect(screen.queryByRole("button", { name: "Arrange Room" })).toBeNull();
    expect((screen.getByRole("button", { name: "Select row 1" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Move sok" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Move PC 1" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(screen.getByRole("button", { name: "Arrange Room" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Arrange Room" }));
    fireEvent.click(screen.getByRole("radio", { name: "Grid" }));
    fireEvent.click(screen.getByRole("radio", { name: "Room" }));
    expect(screen.getByRole("button", { name: "Arrange Room" })).toBeTruthy();
  });

  it("steppers send the new size at once and stop at 1 and 12", () => {
    const { sock } = roomLab({ ...placed, rows: 1, cols: 12 });
    fireEvent.click(screen.getByRole("button", { name: "Arrange Room" }));
    expect((screen.getByRole("button", { name: "Fewer rows" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "More desks per row" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "More rows" }));
    fireEvent.click(screen.getByRole("button", { name: "Fewer desks per row" }));
    expect(requests(sock, "set_room").map((m) => [m.rows, m.cols])).toEqual([[2, 12], [1, 11]]);
    // Nothing moves before the hub's room event.
    expect(screen.getAllByRole("group", { name: "Rows" })[0].textContent).toContain("1");
  });

  it("picks by click and puts on a desk; clicking again unpicks", async () => {
    const user = userEvent.setup();
    const { sock } = roomLab(placed);
    await user.click(screen.getByRole("button", { name: "Arrange Room" }));
    const area = screen.getByRole("region", { name: "Not on a desk (1)" });
    expect(within(area).getByText(/Drag each PC to its desk/)).toBeTruthy();
    const empty = screen.getByRole("button", { name: "Empty desk, row 2, seat 1" }) as HTMLButtonElement;
    expect(empty.disabled).toBe(true);
    const chip = within(area).getByRole("button", { name: "PC 3" });
    await user.click(chip);
    expect(within(area).getByText("PC 3: now click a desk.")).toBeTruthy();
    await user.click(chip);
    expect(within(area).queryByText("PC 3: now click a desk.")).toBeNull();
    // The keyboard does the same.
    chip.focus();
    await user.keyboard("{Enter}");
    const put = screen.getAllByText("Put here");
    expect(put).toHaveLength(2);
    await user.click(put[0]);
    expect(requests(sock, "set_seat")[0]).toMatchObject({ device_id: "c", seat: { row: 1, col: 0 } });
    expect(screen.queryAllByText("Put here")).toHaveLength(0);
    await answer(sock, requests(sock, "set_seat")[0], "that desk is outside the room");
    expect(screen.getByText("Couldn't change the room")).toBeTruthy();
  });

  it.each([["en", en], ["km", km]] as const)("%s: while a PC is picked each empty desk keeps its own name and shows Put here", async (lang, dict) => {
    const user = userEvent.setup();
    roomLab({ rows: 3, cols: 3, seats: [{ device_id: "a", seat: { row: 0, col: 0 } }] });
    act(() => setLanguage(lang));
    await user.click(screen.getByRole("button", { name: dict.room.arrange }));
    await user.click(within(screen.getByRole("region", { name: dict.room.unplaced(2) })).getByRole("button", { name: "PC 3" }));
    for (let r = 1; r <= 3; r++) {
      for (let c = 1; c <= 3; c++) {
        if (r === 1 && c === 1) continue;
        const desk = screen.getByRole("button", { name: dict.room.emptyDesk(r, c) }) as HTMLButtonElement;
        expect(desk.disabled).toBe(false);
        expect(desk.textContent).toBe(dict.room.placeHere);
      }
    }
    expect(screen.queryAllByRole("button", { name: dict.room.placeHere })).toHaveLength(0);
  });

  it("a drop places the PC on that desk; on the area it takes it off; foreign text changes nothing", () => {
    const { sock } = roomLab(placed);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Room" }));
    const cover = screen.getByRole("button", { name: "Move PC 1" });
    const target = screen.getByRole("button", { name: "Move sok" }).parentElement!;
    fireEvent.dragStart(cover, drag("a"));
    fireEvent.dragOver(target, drag("a"));
    fireEvent.drop(target, drag("a"));
    expect(requests(sock, "set_seat").pop()).toMatchObject({ device_id: "a", seat: { row: 0, col: 1 } });
    fireEvent.drop(screen.getByRole("region", { name: "Not on a desk (1)" }), drag("b"));
    expect(requests(sock, "set_seat").pop()).toMatchObject({ device_id: "b", seat: null });
    const before = requests(sock, "set_seat").length;
    fireEvent.drop(target, drag("https://example.com/"));
    fireEvent.drop(target, drag(""));
    expect(requests(sock, "set_seat")).toHaveLength(before);
  });
});
