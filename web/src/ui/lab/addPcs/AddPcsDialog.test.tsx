import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { setLanguage } from "../../../i18n/language";
import { en } from "../../../i18n/en";
import { km } from "../../../i18n/km";
import type { PairingRequestView, PairingView } from "../../../client/protocol";
import { countdownText, waitingLine } from "./pairingModel";
import { FakeSocket, device } from "../../../testing/fakes";
import { type Role, done, installLabFakes, requests, startLab as startLabWith } from "../../../testing/labHarness";

const NOW = 1_700_000_000_000;

function waitingPc(id: string, extra: Partial<PairingRequestView> = {}): PairingRequestView {
  return {
    id, hostname: `host-${id}`, os: "Ubuntu 24.04", mac: "02:4b:53:00:00:01",
    hardware: { maker: "Talvek Sim", model: "Virtual PC", serial: null }, asked_at: NOW - 5_000, ...extra,
  };
}

const startLab = (role: Role = "admin") => startLabWith({ devices: [device("a")], role });

const pairing = (sock: FakeSocket, view: Partial<PairingView>) =>
  act(() => sock.receive({ type: "pairing", pairing: { code: null, expires_at: null, failures: 0, waiting: [], ...view } }));
function openDialog() {
  fireEvent.click(screen.getByRole("button", { name: "Add PCs" }));
  return screen.getByRole("dialog", { name: "Add PCs" });
}

beforeEach(() => {
  installLabFakes();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("Add PCs texts", () => {
  const cases: Array<[string, number | null, number, string, string]> = [
    ["ten minutes", NOW + 600_000, NOW, "Expires in 10:00", "ផុតកំណត់ក្នុង 10:00"],
    ["65 seconds", NOW + 65_000, NOW, "Expires in 1:05", "ផុតកំណត់ក្នុង 1:05"],
    ["half a second rounds up", NOW + 59_500, NOW, "Expires in 1:00", "ផុតកំណត់ក្នុង 1:00"],
    ["the last second", NOW + 400, NOW, "Expires in 0:00", "ផុតកំណត់ក្នុង 0:00"],
    ["in the past", NOW - 90_000, NOW, "Expires in 0:00", "ផុតកំណត់ក្នុង 0:00"],
    ["no expiry", null, NOW, "Development code: always open", "លេខកូដសម្រាប់សាកល្បង៖ បើកជានិច្ច"],
  ];
  it.each(cases)("countdown: %s", (_, expires, now, english, khmer) => {
    expect(countdownText(en, expires, now)).toBe(english);
    expect(countdownText(km, expires, now)).toBe(khmer);
  });

  const lines: Array<[string, Partial<PairingRequestView>, string]> = [
    ["hardware and MAC", {}, "Talvek Sim Virtual PC · 02:4b:53:00:00:01"],
    ["no MAC", { mac: null }, "Talvek Sim Virtual PC"],
    ["no hardware: the OS", { hardware: null }, "Ubuntu 24.04 · 02:4b:53:00:00:01"],
    ["neither: the OS alone", { hardware: null, mac: null }, "Ubuntu 24.04"],
    ["an empty maker is left out", { hardware: { maker: "", model: "X1", serial: null }, mac: null }, "X1"],
  ];
  it.each(lines)("waiting line: %s", (_, extra, want) => expect(waitingLine(waitingPc("p", extra))).toBe(want));

  it("wrong tries", () => {
    expect([en.pairing.wrongTries(1), en.pairing.wrongTries(2), km.pairing.wrongTries(2)]).toEqual([
      "1 wrong try (closes at 5)", "2 wrong tries (closes at 5)", "ខុស 2 ដង (បិទពេលខុស 5 ដង)",
    ]);
    expect([en.pairing.approveAll(3), km.pairing.approveAll(3)]).toEqual(["Approve All (3 PCs)", "អនុម័តទាំងអស់ (កុំព្យូទ័រ 3 គ្រឿង)"]);
  });
});

describe("the Add PCs dialog", () => {
  it("is an admin's entry, with the number of waiting PCs as its badge", () => {
    const teacher = startLab("teacher");
    expect(screen.queryByRole("button", { name: "Add PCs" })).toBeNull();
    teacher.client.stop();
    cleanup();

    const { client, sock } = startLab();
    const entry = screen.getByRole("button", { name: "Add PCs" });
    expect(entry.querySelector(".nav-badge")).toBeNull();
    pairing(sock, { waiting: [waitingPc("1"), waitingPc("2")] });
    expect(entry.querySelector(".nav-badge")?.textContent).toBe("2");
    client.stop();
  });

  it("opens pairing when closed; shows the code, the ticking countdown and wrong tries when open", () => {
    vi.useFakeTimers({ now: NOW, toFake: ["Date", "setInterval", "clearInterval"] });
    const { client, sock } = startLab();
    const dialog = openDialog();
    expect(within(dialog).getByText("Pairing is closed.")).toBeTruthy();
    expect(within(dialog).getByText("None yet")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "Close Pairing" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Open for 10 Minutes" }));
    expect(requests(sock, "open_pairing")).toHaveLength(1);

    // The code arrives late in a second of the dialog's clock; it is counted from the time it arrived.
    act(() => vi.advanceTimersByTime(900));
    pairing(sock, { code: "042917", expires_at: Date.now() + 600_000 });
    expect(within(dialog).getByText("Type this code on each student PC.")).toBeTruthy();
    expect(within(dialog).getByRole("group", { name: "Pairing code 0 4 2 9 1 7" })).toBeTruthy();
    expect(within(dialog).getByRole("timer").textContent).toBe("Expires in 10:00");
    act(() => vi.advanceTimersByTime(1_100));
    expect(within(dialog).getByRole("timer").textContent).toBe("Expires in 9:59");
    act(() => vi.advanceTimersByTime(64_000));
    expect(within(dialog).getByRole("timer").textContent).toBe("Expires in 8:55");
    const command = within(dialog).getByText("sudo kiv-agentd pair 042917");
    expect([command.tagName, command.getAttribute("lang")]).toEqual(["CODE", "en"]);
    expect(within(dialog).queryByText(/wrong tr/)).toBeNull();

    pairing(sock, { code: "042917", expires_at: NOW + 600_000, failures: 2 });
    expect(within(dialog).getByText("· 2 wrong tries (closes at 5)", { exact: false })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Close Pairing" }));
    expect(requests(sock, "close_pairing")).toHaveLength(1);
    expect(within(dialog).getByRole("button", { name: "Step by step" })).toBeTruthy();

    // The fifth wrong code closes the window: back to the Open button.
    pairing(sock, { code: null, expires_at: null, failures: 0 });
    expect(within(dialog).getByRole("button", { name: "Open for 10 Minutes" })).toBeTruthy();
    client.stop();
  });

  it("a code without expiry is the development code: always open, no Close Pairing; odd codes show as sent", () => {
    const { client, sock } = startLab();
    const dialog = openDialog();
    pairing(sock, { code: "246802", expires_at: null });
    expect(within(dialog).getByRole("timer").textContent).toBe("Development code: always open");
    expect(within(dialog).queryByRole("button", { name: "Close Pairing" })).toBeNull();
    pairing(sock, { code: "12<b>", expires_at: NOW - 1 });
    expect(within(dialog).getByRole("group", { name: "Pairing code 1 2 < b >" })).toBeTruthy();
    expect(within(dialog).getByRole("timer").textContent).toBe("Expires in 0:00");
    expect(dialog.querySelector("b")).toBeNull();
    client.stop();
  });

  it("lists waiting PCs; Approve All shows for more than one and approves one after another past a failure", async () => {
    const { client, sock } = startLab();
    const dialog = openDialog();
    pairing(sock, { code: "111111", expires_at: NOW + 600_000, waiting: [waitingPc("1", { hostname: "<b>pc</b>" })] });
    expect(within(dialog).getByText("1 waiting")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: /^Approve All/ })).toBeNull();
    expect(within(dialog).getByText("<b>pc</b>")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Approve <b>pc</b>" }));
    expect(requests(sock, "approve_pairing").pop()).toMatchObject({ pairing_id: "1" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Decline" }));
    const declined = requests(sock, "reject_pairing").pop()!;
    expect(declined).toMatchObject({ pairing_id: "1" });
    done(sock, declined, "That PC is no longer waiting.");
    const note = (await screen.findByText("That PC is no longer waiting.")).closest(".notice") as HTMLElement;
    expect(within(note).getByText("Not done")).toBeTruthy();

    pairing(sock, { code: "111111", expires_at: NOW + 600_000, waiting: [waitingPc("1"), waitingPc("2"), waitingPc("3")] });
    expect(within(dialog).getByText("3 waiting")).toBeTruthy();
    const before = requests(sock, "approve_pairing").length;
    fireEvent.click(within(dialog).getByRole("button", { name: "Approve All (3 PCs)" }));
    const answers: Array<[string, string | null]> = [["1", null], ["2", "That PC is no longer waiting."], ["3", null]];
    for (const [i, [, error]] of answers.entries()) {
      const sent = requests(sock, "approve_pairing").slice(before);
      expect(sent.map((m) => m.pairing_id)).toEqual(answers.slice(0, i + 1).map(([x]) => x));
      done(sock, sent[i], error);
      await act(() => Promise.resolve());
    }
    expect(requests(sock, "approve_pairing")).toHaveLength(before + 3);
    expect(await screen.findAllByText("That PC is no longer waiting.")).toHaveLength(2);
    client.stop();
  });

  it("in Khmer", () => {
    setLanguage("km");
    const { client, sock } = startLab();
    fireEvent.click(screen.getByRole("button", { name: "បន្ថែមកុំព្យូទ័រ" }));
    const dialog = screen.getByRole("dialog", { name: "បន្ថែមកុំព្យូទ័រ" });
    expect(within(dialog).getByText("ការភ្ជាប់បានបិទ។")).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "បើក 10 នាទី" })).toBeTruthy();
    pairing(sock, { code: "123456", expires_at: Date.now() + 600_000, failures: 1, waiting: [waitingPc("1")] });
    expect(within(dialog).getByRole("group", { name: "លេខកូដភ្ជាប់ 1 2 3 4 5 6" })).toBeTruthy();
    expect(within(dialog).getByText("· ខុស 1 ដង (បិទពេលខុស 5 ដង)", { exact: false })).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "អនុម័ត host-1" })).toBeTruthy();
    client.stop();
  });
});
