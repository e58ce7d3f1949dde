import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { installLabFakes, refuse, requests, startLab, users } from "../../testing/labHarness";

beforeEach(() => installLabFakes());
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("accounts", () => {
  it("Change PIN checks locally, shows the hub's refusal under Confirm PIN and says when it is done", async () => {
    const user = userEvent.setup();
    const { sock } = startLab();
    await user.click(screen.getByRole("button", { name: "Account: ann" }));
    await user.click(await screen.findByRole("menuitem", { name: "Change PIN…" }));
    const dialog = await screen.findByRole("dialog", { name: "Change PIN" });
    const current = within(dialog).getByLabelText("Current PIN");
    expect(document.activeElement).toBe(current);
    await user.type(current, "old-pin-1");
    await user.type(within(dialog).getByLabelText("New PIN"), "999999");
    await user.type(within(dialog).getByLabelText("Confirm PIN"), "999999");
    await user.click(within(dialog).getByRole("button", { name: "Change PIN" }));
    expect(within(dialog).getByRole("alert").textContent).toBe("Too easy to guess.");
    expect(within(dialog).getByLabelText("Confirm PIN").getAttribute("aria-invalid")).toBe("true");
    expect(requests(sock, "change_pin")).toEqual([]);
    await user.type(within(dialog).getByLabelText("New PIN"), "1");
    expect(within(dialog).queryByRole("alert")).toBeNull();
    await user.type(within(dialog).getByLabelText("Confirm PIN"), "1");
    await user.click(within(dialog).getByRole("button", { name: "Change PIN" }));
    const asked = requests(sock, "change_pin")[0];
    expect(asked).toMatchObject({ old_pin: "old-pin-1", new_pin: "9999991" });
    await refuse(sock, asked, "Your current PIN is not right.");
    expect(within(dialog).getByRole("alert").textContent).toBe("Your current PIN is not right.");
    await user.click(within(dialog).getByRole("button", { name: "Change PIN" }));
    await refuse(sock, requests(sock, "change_pin")[1]);
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByText("PIN changed")).toBeTruthy();
  });

  it("lists admins first, marks You without a menu whatever the case, and adds a teacher only through users events", async () => {
    const user = userEvent.setup();
    const { sock } = startLab({ name: "Ann" });
    users(sock, [["ANN", "admin", Date.UTC(2026, 1, 1)], ["zed", "admin", null], ["bo", "teacher", null]]);
    await user.click(screen.getByRole("button", { name: "Settings" }));
    const items = screen.getAllByRole("listitem").filter((li) => li.classList.contains("account-row"));
    expect(items.map((li) => li.querySelector("strong")?.textContent)).toEqual(["ANN", "zed", "bo"]);
    expect(within(items[0]).getByText("You")).toBeTruthy();
    expect(within(items[0]).queryByRole("button")).toBeNull();
    expect(within(items[2]).getByText("Never logged in", { exact: false })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Actions for bo" })).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "Add Teacher…" }));
    const dialog = await screen.findByRole("dialog", { name: "Add Teacher" });
    const name = within(dialog).getByLabelText("Name");
    expect(document.activeElement).toBe(name);
    await user.type(name, "   ");
    await user.type(within(dialog).getByLabelText("New PIN"), "1");
    await user.click(within(dialog).getByRole("button", { name: "Add Teacher" }));
    expect(within(dialog).getByRole("alert").textContent).toBe("Enter their name.");
    await user.type(name, "Cy ");
    await user.clear(within(dialog).getByLabelText("New PIN"));
    await user.type(within(dialog).getByLabelText("New PIN"), "aaaaaa");
    await user.type(within(dialog).getByLabelText("Confirm PIN"), "aaaaaa");
    await user.click(within(dialog).getByRole("button", { name: "Add Teacher" }));
    expect(within(dialog).getByRole("alert").textContent).toBe("Too easy to guess.");
    await user.clear(within(dialog).getByLabelText("New PIN"));
    await user.clear(within(dialog).getByLabelText("Confirm PIN"));
    await user.type(within(dialog).getByLabelText("New PIN"), "135790");
    await user.type(within(dialog).getByLabelText("Confirm PIN"), "135790");
    await user.click(within(dialog).getByRole("switch", { name: "Lab admin" }));
    await user.click(within(dialog).getByRole("button", { name: "Add Teacher" }));
    const asked = requests(sock, "add_user")[0];
    expect(asked).toMatchObject({ name: "Cy", pin: "135790", role: "admin" });
    await refuse(sock, asked);
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByText("Cy can log in now")).toBeTruthy();
    expect(screen.queryByText("Cy", { selector: "strong" })).toBeNull();
    users(sock, [["ANN", "admin", null], ["Cy", "admin", null], ["zed", "admin", null], ["bo", "teacher", null]]);
    expect(screen.getByText("Cy", { selector: "strong" })).toBeTruthy();

    // Opening again starts empty, with the switch off.
    await user.click(screen.getByRole("button", { name: "Add Teacher…" }));
    const again = await screen.findByRole("dialog", { name: "Add Teacher" });
    expect((within(again).getByLabelText("Name") as HTMLInputElement).value).toBe("");
    expect(within(again).getByRole("switch", { name: "Lab admin" }).getAttribute("aria-checked")).toBe("false");
  });

  it("resets a PIN and removes an account; a refused removal is a danger toast", async () => {
    const user = userEvent.setup();
    const { sock } = startLab();
    users(sock, [["ann", "admin", null], ["bo", "teacher", null]]);
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByRole("button", { name: "Actions for bo" }));
    await user.click(await screen.findByRole("menuitem", { name: "Reset PIN…" }));
    const dialog = await screen.findByRole("dialog", { name: "Reset PIN" });
    expect(within(dialog).getByText("bo is logged out everywhere and logs in with the new PIN.")).toBeTruthy();
    await user.type(within(dialog).getByLabelText("New PIN"), "864209");
    await user.type(within(dialog).getByLabelText("Confirm PIN"), "864209");
    await user.click(within(dialog).getByRole("button", { name: "Set New PIN" }));
    await refuse(sock, requests(sock, "reset_pin")[0]);
    expect(requests(sock, "reset_pin")[0]).toMatchObject({ name: "bo", pin: "864209" });
    await vi.waitFor(() => expect(screen.getByText("New PIN set for bo")).toBeTruthy());

    await user.click(screen.getByRole("button", { name: "Actions for bo" }));
    await user.click(await screen.findByRole("menuitem", { name: "Remove…" }));
    const alert = await screen.findByRole("alertdialog", { name: "Remove bo?" });
    await user.click(within(alert).getByRole("button", { name: "Remove" }));
    await refuse(sock, requests(sock, "remove_user")[0], "The lab needs at least one admin.");
    await vi.waitFor(() => expect(screen.getByText("Not removed")).toBeTruthy());
    expect(screen.getByText("The lab needs at least one admin.")).toBeTruthy();
    expect(screen.getByText("bo", { selector: "strong" })).toBeTruthy();
  });
});
