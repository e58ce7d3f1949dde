import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import type { AuditEntry } from "../../client/protocol";
import { FakeSocket, device } from "../../testing/fakes";
import { installLabFakes, refuse, requests, startLab, users } from "../../testing/labHarness";

beforeEach(() => installLabFakes());
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const entry = (id: number, over: Partial<AuditEntry> = {}): AuditEntry => ({
  id, at: Date.UTC(2026, 10, 7, 9, 0) + id, actor: "ann (admin)", action: "lock", targets: `PC ${id}`, sent: 1, ok: 1,
  detail: null, ...over,
});

async function answerAudit(sock: FakeSocket, entries: AuditEntry[], total = entries.length) {
  const asked = requests(sock, "audit").pop()!;
  await act(async () => sock.receive({ type: "audit", request_id: asked.request_id, entries, total }));
  return asked;
}

describe("the audit log", () => {
  it("is for admins only", () => {
    startLab({ role: "teacher" });
    expect(screen.queryByRole("button", { name: "Audit log" })).toBeNull();
    expect(screen.queryByText("Manage")).toBeNull();
    expect(screen.getByRole("button", { name: "Settings" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "About Talvek Kiv" })).toBeTruthy();
  });

  it("loads 50 a page, shows rows as text, follows the page links and moves back from beyond the last page", async () => {
    const { sock } = startLab();
    fireEvent.click(screen.getByRole("button", { name: "Audit log" }));
    expect(screen.getByText("Loading…")).toBeTruthy();
    const first = requests(sock, "audit")[0];
    expect(first).toMatchObject({ limit: 50, offset: 0 });
    expect("who" in first || "action" in first).toBe(false);
    await answerAudit(sock, [
      entry(3, { action: "setup", actor: "ann (admin)", targets: "Lab 2", sent: 0, ok: 0 }),
      entry(2, { actor: "<b>bo</b> (teacher)", detail: "<img src=x onerror=alert(1)>", sent: 3, ok: 2 }),
      entry(1, { action: "new_thing" }),
      ...Array.from({ length: 47 }, (_, i) => entry(100 + i)),
    ], 120);
    const rows = screen.getAllByRole("row");
    expect(within(rows[1]).getByText("Set up lab")).toBeTruthy();
    expect(within(rows[1]).getAllByText("—")).toHaveLength(2);
    expect(within(rows[2]).getByText("<b>bo</b> (teacher)")).toBeTruthy();
    expect(within(rows[2]).getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("main img")).toBeNull();
    expect(within(rows[2]).getByText("2 of 3 PCs").className).toContain("warning");
    expect(within(rows[3]).getByText("new_thing")).toBeTruthy();
    expect(within(rows[4]).getByText("—")).toBeTruthy();
    expect(screen.getByText("1–50 of 120")).toBeTruthy();
    const list = screen.getByRole("list", { name: "Pages" });
    expect(within(list).getAllByRole("button").map((b) => b.textContent)).toEqual(["1", "2", "3"]);

    fireEvent.click(within(list).getByRole("button", { name: "3" }));
    expect(requests(sock, "audit").pop()).toMatchObject({ limit: 50, offset: 100 });
    await answerAudit(sock, Array.from({ length: 20 }, (_, i) => entry(200 + i)), 120);
    expect(screen.getByText("101–120 of 120")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Next" }) as HTMLButtonElement).disabled).toBe(true);

    // The trail shrank meanwhile: page 3 is beyond the last, so page 2 loads.
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await answerAudit(sock, [], 60);
    expect(requests(sock, "audit").pop()).toMatchObject({ offset: 50 });
    await answerAudit(sock, [entry(1)], 60);
    expect(screen.getByText("51–60 of 60")).toBeTruthy();
  });

  it("filters by person and by action from page 1; no match hides the summary and disables Export", async () => {
    const { sock } = startLab();
    users(sock, [["ann", "admin", null], ["bo", "teacher", null]]);
    fireEvent.click(screen.getByRole("button", { name: "Audit log" }));
    await answerAudit(sock, Array.from({ length: 50 }, (_, i) => entry(i)), 200);
    fireEvent.click(screen.getByRole("button", { name: "2" }));
    await answerAudit(sock, [entry(1)], 200);

    const who = screen.getByLabelText("Who") as HTMLSelectElement;
    expect([...who.options].map((o) => o.text)).toEqual(["Everyone", "ann", "bo"]);
    fireEvent.change(who, { target: { value: "bo" } });
    expect(requests(sock, "audit").pop()).toMatchObject({ offset: 0, who: "bo" });
    const action = screen.getByLabelText("Action") as HTMLSelectElement;
    expect(action.options).toHaveLength(44);
    expect(action.options[0].text).toBe("All actions");
    fireEvent.change(action, { target: { value: "wake" } });
    expect(requests(sock, "audit").pop()).toMatchObject({ offset: 0, who: "bo", action: "wake" });
    await answerAudit(sock, [], 0);
    expect(screen.getByText("No lines match.")).toBeTruthy();
    expect(screen.queryByText(/ of /)).toBeNull();
    expect(screen.queryByRole("list", { name: "Pages" })).toBeNull();
    expect((screen.getByRole("button", { name: "Export CSV" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(who, { target: { value: "" } });
    fireEvent.change(action, { target: { value: "" } });
    await answerAudit(sock, [], 0);
    expect(screen.getByText("Nothing yet.")).toBeTruthy();
  });

  it("a failed load shows the danger banner and keeps the rows", async () => {
    const { sock } = startLab();
    fireEvent.click(screen.getByRole("button", { name: "Audit log" }));
    await answerAudit(sock, [entry(7, { targets: "kept row" })], 1);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await refuse(sock, requests(sock, "audit").pop()!, "Only lab admins can do this.");
    expect(screen.getByRole("alert").textContent).toBe("Only lab admins can do this.");
    expect(screen.getByText("kept row")).toBeTruthy();
  });

  it("exports in batches of 1,000; a failed batch downloads nothing", async () => {
    const clicks: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push(this.download);
    });
    vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:test/1");
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const { sock } = startLab();
    fireEvent.click(screen.getByRole("button", { name: "Audit log" }));
    await answerAudit(sock, Array.from({ length: 50 }, (_, i) => entry(i)), 1500);

    const exportButton = screen.getByRole("button", { name: "Export CSV" }) as HTMLButtonElement;
    fireEvent.click(exportButton);
    expect(screen.getByRole("button", { name: "Exporting…" })).toBeTruthy();
    expect(requests(sock, "audit").pop()).toMatchObject({ limit: 1000, offset: 0 });
    await act(async () => sock.receive({ type: "audit", request_id: requests(sock, "audit").pop()!.request_id, entries: Array.from({ length: 1000 }, (_, i) => entry(i)), total: 1500 }));
    expect(requests(sock, "audit").pop()).toMatchObject({ limit: 1000, offset: 1000 });
    await refuse(sock, requests(sock, "audit").pop()!, "The lab didn't answer");
    expect(screen.getByRole("alert").textContent).toBe("The lab didn't answer");
    expect(clicks).toEqual([]);
    expect(screen.getByRole("button", { name: "Export CSV" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Export CSV" }));
    await act(async () => sock.receive({ type: "audit", request_id: requests(sock, "audit").pop()!.request_id, entries: Array.from({ length: 1000 }, (_, i) => entry(i)), total: 1500 }));
    await act(async () => sock.receive({ type: "audit", request_id: requests(sock, "audit").pop()!.request_id, entries: Array.from({ length: 500 }, (_, i) => entry(i)), total: 1500 }));
    expect(clicks).toHaveLength(1);
    expect(clicks[0]).toMatch(/^lab-audit-\d{4}-\d{2}-\d{2}\.csv$/);
  });

  it("opens afresh each time; nothing survives leaving it", async () => {
    const { sock } = startLab();
    fireEvent.click(screen.getByRole("button", { name: "Audit log" }));
    await answerAudit(sock, Array.from({ length: 50 }, (_, i) => entry(i)), 120);
    fireEvent.change(screen.getByLabelText("Action"), { target: { value: "lock" } });
    fireEvent.click(screen.getByRole("button", { name: "Lab 2" }));
    expect(screen.queryByLabelText("Action")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Audit log" }));
    const again = requests(sock, "audit").pop()!;
    expect(again).toMatchObject({ offset: 0 });
    expect("action" in again).toBe(false);
  });

  it("loads again once the console is signed in after a lost connection", async () => {
    const { sock } = startLab();
    fireEvent.click(screen.getByRole("button", { name: "Audit log" }));
    await answerAudit(sock, [entry(1)], 1);
    act(() => sock.serverClose());
    expect((screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement).disabled).toBe(true);
    await vi.waitFor(() => expect(FakeSocket.all.length).toBe(2), { timeout: 5000 });
    const next = FakeSocket.latest();
    act(() => {
      next.open();
      next.receive({ type: "welcome", protocol: 1, lab_name: "Lab 2", needs_setup: false, lab_fingerprint: "ab", version: "0.1.10" });
    });
    // Not before the hub knows who this is.
    expect(requests(next, "audit")).toEqual([]);
    const resume = requests(next, "resume")[0];
    await act(async () => next.receive({ type: "auth", request_id: resume.request_id, result: { ok: true, error: null, user: { name: "ann", role: "admin" }, token: "t2" } }));
    expect(requests(next, "audit")).toHaveLength(1);
    await answerAudit(next, [entry(2, { targets: "after the reconnection" })], 1);
    expect(screen.getByText("after the reconnection")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("while another page shows, no PC picture is watched", () => {
    const { sock } = startLab({ devices: [device("a")] });
    fireEvent.click(screen.getByRole("button", { name: "About Talvek Kiv" }));
    expect(sock.lastOfType("watch")?.devices ?? []).toEqual([]);
  });
});
