import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import type { UsageView } from "../../client/protocol";
import { en } from "../../i18n/en";
import { km } from "../../i18n/km";
import { canSaveLabName, lastReport, offerSize, olderPcs } from "./settingsModel";
import { FakeSocket, device } from "../../testing/fakes";
import { done, installLabFakes, requests, startLab } from "../../testing/labHarness";

beforeEach(() => {
  localStorage.clear();
  installLabFakes();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const usage = (over: Partial<UsageView>): UsageView => ({ on: true, sends: true, last_sent: null, last_error: null, ...over });
const SENT_AT = new Date(2026, 10, 7, 15, 19).getTime();

describe("settings model", () => {
  it("sizes offers in decimal megabytes", () => {
    expect([12_345_678, 1_000_000, 49_999, 536_870_912].map(offerSize)).toEqual(["12.3 MB", "1.0 MB", "0.0 MB", "536.9 MB"]);
  });

  const older: Array<[string, string[], { online: number; older: number }]> = [
    ["1.2.10", ["1.2.9", "1.2.10", "1:0.1"], { online: 3, older: 1 }],
    ["0.1.3-2", ["0.1.3"], { online: 1, older: 1 }],
    ["0.1.10", ["0.1.9", "0.1.10"], { online: 2, older: 1 }],
    ["0.1.10", ["", "abc"], { online: 2, older: 2 }],
    ["0.1.10", [], { online: 0, older: 0 }],
  ];
  it.each(older)("offer %s against %j", (version, agents, want) => {
    const devices = agents.map((v, i) => device(`pc-${i}`, { agent_version: v }) as never);
    expect(olderPcs(devices, version)).toEqual(want);
  });

  it("counts only online PCs", () => {
    const devices = [
      device("a", { agent_version: "0.1.9" }), device("b", { agent_version: "0.1.9", presence: "offline" }),
      device("c", { agent_version: "0.1.9", presence: "missing" }),
    ] as never[];
    expect(olderPcs(devices, "0.1.10")).toEqual({ online: 1, older: 1 });
  });

  // The order: no endpoint, then off, then the error, then the time sent, then not yet.
  const lines: Array<[string, UsageView, string, string, boolean]> = [
    ["no endpoint, on, with an error", usage({ sends: false, last_error: "boom", last_sent: SENT_AT }), en.settings.usage.noSending, km.settings.usage.noSending, false],
    ["no endpoint, off", usage({ sends: false, on: false }), en.settings.usage.noSending, km.settings.usage.noSending, false],
    ["off, with an error", usage({ on: false, last_error: "boom" }), en.settings.usage.off, km.settings.usage.off, false],
    ["an error, translated", usage({ last_error: "Talvek's server refused the report. Talvek Kiv tries again every hour.", last_sent: SENT_AT }),
      "Talvek's server refused the report. Talvek Kiv tries again every hour.", km.hub["Talvek's server refused the report. Talvek Kiv tries again every hour."], true],
    ["an unknown error as written", usage({ last_error: "<b>x</b>" }), "<b>x</b>", "<b>x</b>", true],
    ["sent", usage({ last_sent: SENT_AT }), "Sent 7 Nov 2026, 15:19", "បានផ្ញើ 7 វិច្ឆិកា 2026 · 15:19", false],
    ["not yet", usage({}), en.settings.usage.notYet, km.settings.usage.notYet, false],
  ];
  it.each(lines)("last report: %s", (_, view, english, khmer, chip) => {
    expect(lastReport(en, "en", view)).toEqual({ text: english, notDone: chip });
    expect(lastReport(km, "km", view)).toEqual({ text: khmer, notDone: chip });
  });

  const names: Array<[string, string, boolean, boolean]> = [
    [" Lab 1", "Lab 1", false, false],
    ["Lab 1", "Lab 1", false, false],
    ["   ", "Lab 1", false, false],
    ["Lab 2", "Lab 1", false, true],
    ["Lab 2", "Lab 1", true, false],
    [" Lab 2 ", "Lab 1", false, true],
  ];
  it.each(names)("Save for %j against %j (saving %s): %s", (input, name, saving, want) => {
    expect(canSaveLabName(input, name, saving)).toBe(want);
  });
});

function openSettings(role: "admin" | "teacher" = "admin", devices: unknown[] = []) {
  const lab = startLab({ role, devices });
  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  return lab;
}

const openAdvanced = () => fireEvent.click(screen.getByRole("button", { name: /Advanced/ }));
const receive = (sock: FakeSocket, ev: object) => act(() => sock.receive(ev));

describe("the Settings page", () => {
  it("asks for the update once per opening, even with Advanced closed, and follows every update event", () => {
    const { sock } = openSettings("admin", [
      device("a", { agent_version: "0.1.9" }), device("b", { agent_version: "0.1.10" }), device("c", { agent_version: "0.1.9", presence: "offline" }),
    ]);
    expect(requests(sock, "check_update")).toHaveLength(1);
    receive(sock, { type: "update", offer: null, folder: "/var/lib/kiv/updates" });
    openAdvanced();
    expect(screen.getByText("None")).toBeTruthy();
    const hint = document.querySelector(".folder-hint")!;
    expect(hint.textContent).toBe("Put Talvek-signed packages in /var/lib/kiv/updates");
    expect(hint.querySelector("code")!.textContent).toBe("/var/lib/kiv/updates");
    receive(sock, { type: "update", offer: null, folder: null });
    expect(screen.getByText("None")).toBeTruthy();
    expect(screen.queryByText(/Put Talvek-signed/)).toBeNull();
    receive(sock, { type: "update", offer: { version: "0.1.10", size: 12_345_678, talvek: false }, folder: "/u" });
    expect(screen.getByText("Signed with a test key, not Talvek's · 12.3 MB")).toBeTruthy();
    expect(screen.getByText("1 of 2 online PCs run an older version")).toBeTruthy();
    receive(sock, { type: "update", offer: { version: "0.1.10", size: 2_000_000, talvek: true }, folder: "/u" });
    expect(screen.getByText("Signed by Talvek · 2.0 MB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Check Again" }));
    expect(requests(sock, "check_update")).toHaveLength(2);
    // Leaving and coming back asks again.
    fireEvent.click(screen.getByRole("button", { name: "Help" }));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(requests(sock, "check_update")).toHaveLength(3);
  });

  it("says singular for one online PC, and up to date with nothing older", () => {
    const { sock } = openSettings("admin", [device("a", { agent_version: "0.1.9" })]);
    openAdvanced();
    receive(sock, { type: "update", offer: { version: "0.1.10", size: 1, talvek: true }, folder: null });
    expect(screen.getByText("1 of 1 online PC runs an older version")).toBeTruthy();
    receive(sock, { type: "update", offer: { version: "0.1.9", size: 1, talvek: true }, folder: null });
    expect(screen.getByText("All online PCs are up to date")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Update 0 PCs…" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("updates after the confirmation with an empty target list and shows the summary", async () => {
    const { sock } = openSettings("admin", [device("a", { agent_version: "0.1.9" }), device("b", { agent_version: "0.1.9" })]);
    openAdvanced();
    receive(sock, { type: "update", offer: { version: "0.1.10", size: 1, talvek: false }, folder: null });
    fireEvent.click(screen.getByRole("button", { name: "Update 2 PCs…" }));
    const alert = screen.getByRole("alertdialog");
    expect(within(alert).getByText("Update 2 PCs to 0.1.10?")).toBeTruthy();
    fireEvent.click(within(alert).getByRole("button", { name: "Update" }));
    const sent = requests(sock, "update_pcs");
    expect(sent).toHaveLength(1);
    expect(sent[0].targets).toEqual([]);
    expect((screen.getByRole("button", { name: "Update 2 PCs…" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => sock.receive({
      type: "command_result",
      result: { request_id: sent[0].request_id, action: "update", sent: 2, ok: 1, failed: [{ device_id: "b", error: "PC did not answer" }] },
    }));
    expect(document.querySelector(".notice-warning")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Update 2 PCs…" }) as HTMLButtonElement).disabled).toBe(false);
    // A refusal of the whole request is a danger toast with the hub's reason.
    fireEvent.click(screen.getByRole("button", { name: "Update 2 PCs…" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Update" }));
    const second = requests(sock, "update_pcs")[1];
    await act(async () => sock.receive({
      type: "command_result",
      result: { request_id: second.request_id, action: "update", sent: 0, ok: 0, failed: [{ device_id: "*", error: "Every online PC already has this version." }] },
    }));
    expect(screen.getByText("Every online PC already has this version.")).toBeTruthy();
  });

  it("renames the lab as typed, shows a refusal under the field and takes the name of every lab event", async () => {
    const { sock } = openSettings();
    const field = screen.getByLabelText("Lab name") as HTMLInputElement;
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(field.value).toBe("Lab 2");
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: " Lab 2" } });
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: " Lab 9 " } });
    fireEvent.click(save);
    const sent = requests(sock, "rename_lab");
    expect(sent.map((m) => m.name)).toEqual([" Lab 9 "]);
    expect(save.disabled).toBe(true);
    await act(async () => done(sock, sent[0], "Enter a lab name of up to 60 characters."));
    expect(screen.getByRole("alert").textContent).toBe("Enter a lab name of up to 60 characters.");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(field, { target: { value: "Lab 9" } });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(save);
    await act(async () => done(sock, requests(sock, "rename_lab")[1]));
    expect(screen.getByText("Lab name saved")).toBeTruthy();
    receive(sock, { type: "lab", name: "<i>Lab 9</i>" });
    expect(field.value).toBe("<i>Lab 9</i>");
  });

  it("stores the appearance and the hand chime", () => {
    openSettings();
    fireEvent.click(screen.getByRole("radio", { name: "Dark" }));
    expect(localStorage.getItem("kiv-theme")).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    const chime = screen.getByRole("switch", { name: "Sound when a hand goes up" });
    expect(chime.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(chime);
    expect(localStorage.getItem("kiv-hand-sound")).toBe("false");
    expect(chime.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(screen.getByRole("radio", { name: "System" }));
  });

  it("gives a teacher only this computer, the lab's name and the fingerprint", () => {
    const { sock } = openSettings("teacher");
    receive(sock, { type: "usage", usage: usage({}) });
    receive(sock, { type: "update", offer: { version: "9", size: 1, talvek: true }, folder: null });
    expect(screen.getByText("Only lab admins can rename the lab.")).toBeTruthy();
    expect(screen.queryByLabelText("Lab name")).toBeNull();
    expect(screen.queryByText("Teachers and PINs")).toBeNull();
    openAdvanced();
    expect(screen.getByText("Lab fingerprint")).toBeTruthy();
    expect(screen.getByText("ab")).toBeTruthy();
    expect(screen.queryByText("Student PCs")).toBeNull();
    expect(screen.queryByText("Usage Reports")).toBeNull();
    expect(requests(sock, "check_update")).toHaveLength(0);
  });
});

describe("usage reports", () => {
  // The Last report line and its chip as the page shows them.
  const rows: Array<[UsageView, string, boolean]> = [
    [usage({ sends: false }), "This copy of Talvek Kiv doesn't send reports.", false],
    [usage({ sends: false, on: false, last_error: "x" }), "This copy of Talvek Kiv doesn't send reports.", false],
    [usage({ on: false }), "Off. Nothing is sent.", false],
    [usage({ last_error: "No internet connection. Talvek Kiv tries again every hour." }), "No internet connection. Talvek Kiv tries again every hour.", true],
    [usage({ last_sent: SENT_AT }), "Sent 7 Nov 2026, 15:19", false],
    [usage({}), "Not sent yet. The first goes after today.", false],
  ];
  it.each(rows)("%j reads %j", (view, text, chip) => {
    const { sock } = openSettings();
    expect(screen.queryByText("Usage Reports")).toBeNull();
    receive(sock, { type: "usage", usage: view });
    openAdvanced();
    expect(screen.getByText(text)).toBeTruthy();
    const group = screen.getByText("Usage Reports").closest("section")!;
    expect(within(group as HTMLElement).queryByText("Not done") !== null).toBe(chip);
  });

  it("the switch waits for the hub, and the preview shows the report as received", async () => {
    const { sock } = openSettings();
    receive(sock, { type: "usage", usage: usage({ on: true }) });
    openAdvanced();
    const sw = screen.getByRole("switch", { name: "Send usage reports to Talvek" });
    fireEvent.click(sw);
    expect(requests(sock, "set_usage_reports").map((m) => m.on)).toEqual([false]);
    expect((sw as HTMLButtonElement).disabled).toBe(true);
    expect(sw.getAttribute("aria-checked")).toBe("true");
    await act(async () => done(sock, requests(sock, "set_usage_reports")[0]));
    expect(screen.getByText("Usage reports off")).toBeTruthy();
    expect(sw.getAttribute("aria-checked")).toBe("true");
    receive(sock, { type: "usage", usage: usage({ on: false }) });
    expect(sw.getAttribute("aria-checked")).toBe("false");
    expect((sw as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(sw);
    await act(async () => done(sock, requests(sock, "set_usage_reports")[1], "Only lab admins can do this."));
    expect(screen.getByText("Only lab admins can do this.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "See What's Sent…" }));
    const asked = requests(sock, "preview_usage_report")[0];
    const report = '{\n  "lab": "<b>x</b>",\n\t"days": []\n}';
    await act(async () => sock.receive({ type: "usage_preview", request_id: asked.request_id, report }));
    const dialog = screen.getByRole("dialog", { name: "What Talvek Gets" });
    const pre = dialog.querySelector("pre")!;
    expect(pre.textContent).toBe(report);
    expect(pre.getAttribute("lang")).toBe("en");
    expect(dialog.querySelector("b")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("dialog", { name: "What Talvek Gets" })).toBeNull();
  });
});
