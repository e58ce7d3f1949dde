import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { App } from "../App";
import { HubClient } from "../../client/hubClient";
import { setLanguage } from "../../i18n/language";
import { en } from "../../i18n/en";
import { km } from "../../i18n/km";
import type { KivShell, LabLink, LabLinkState } from "../../shell/bridge";
import { linkStatusText, linkView } from "./linkStatus";
import { splitFingerprint } from "./splitFingerprint";
import { installLabFakes, openApp } from "../../testing/labHarness";

const LAB_A = "3f2a 91c0 5be7 0d44 a1b2 c3d4 e5f6 0718";
const LAB_B = "77aa 0b1c 2d3e 4f50 6172 8394 a5b6 c7d8";

interface Call {
  command: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (failure: unknown) => void;
}

// The desktop application's page bridge: lab_link answers the scripted links in
// turn (the last one from then on); every other command waits for the test.
class FakeShell implements KivShell {
  calls: Call[] = [];
  links: LabLink[];
  linkCalls = 0;
  constructor(...links: LabLink[]) {
    this.links = links;
  }
  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (command === "lab_link") {
      const link = this.links[Math.min(this.linkCalls++, this.links.length - 1)];
      return Promise.resolve(link);
    }
    return new Promise((resolve, reject) => this.calls.push({ command, args, resolve, reject }));
  }
  setTitle(): void {}
  setTheme(): void {}
  sent(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }
  last(command: string): Call {
    const found = this.sent(command).pop();
    if (!found) throw new Error(`${command} was not called`);
    return found;
  }
}

async function startSignIn(shell: FakeShell | null) {
  if (shell) window.kivShell = shell;
  const { client } = openApp(LAB_A);
  // the first lab_link answer
  await act(async () => {});
  return client;
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const dialog = () => screen.getByRole("dialog");
const addressField = () => screen.getByLabelText("Lab address") as HTMLInputElement;
const typeAddress = (value: string) => fireEvent.change(addressField(), { target: { value } });
const settle = (call: Call, how: "resolve" | "reject", value: unknown) => act(async () => call[how](value));
const probeOf = (check: string, previous: string | null = null, fingerprint = LAB_A) => ({
  hub: "192.168.1.10:7400", fingerprint, check, previous,
});

async function openCompare(shell: FakeShell, answer: object) {
  fireEvent.click(button("Connect to Another Lab…"));
  typeAddress("192.168.1.10");
  fireEvent.click(button("Next"));
  await settle(shell.last("probe_lab"), "resolve", answer);
}

beforeEach(() => installLabFakes());
afterEach(() => {
  delete window.kivShell;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("link line", () => {
  const hub = "192.168.1.10:7400";
  const rows: Array<[LabLinkState, string | null, "danger" | "muted" | null, boolean, boolean]> = [
    ["local", null, null, true, false],
    ["connecting", "Connecting to 192.168.1.10:7400…", "danger", true, true],
    ["connected", "Lab at 192.168.1.10:7400", "muted", false, true],
    ["unreachable", "192.168.1.10:7400 doesn't answer. Is it on? Retrying…", "danger", true, true],
    ["not_trusted", "192.168.1.10:7400 isn't the lab this computer trusts. Connect again and compare the fingerprint.", "danger", true, true],
    ["other_lab", "Careful: 192.168.1.10:7400 is now another lab, not the one this computer connected to. Ask the lab admin before you connect again.", "danger", true, true],
    ["failed", "Can't use the lab at 192.168.1.10:7400.", "danger", true, true],
  ];
  const linkOf = (state: LabLinkState): LabLink =>
    state === "local" ? { state } : { state, hub, fingerprint: LAB_A, expected: LAB_B, detail: "bridge not started: x" };

  it.each(rows)("%s", (state, text, tone, connectOther, useThisComputer) => {
    const link = linkOf(state);
    expect(linkStatusText(en, link)).toBe(text);
    expect(linkView(en, link)).toEqual({ text, tone, connectOther, useThisComputer });
  });

  it("says nothing and offers nothing without a link", () => {
    expect(linkStatusText(en, null)).toBeNull();
    expect(linkView(en, null)).toEqual({ text: null, tone: null, connectOther: false, useThisComputer: false });
    expect(linkStatusText(km, { state: "connected", hub })).toBe("បន្ទប់នៅ 192.168.1.10:7400");
  });

  it.each(rows)("on the sign-in screen: %s", async (state, text, tone, connectOther, useThisComputer) => {
    const client = await startSignIn(new FakeShell(linkOf(state)));
    const line = document.querySelector(".link-line");
    expect(line?.textContent ?? null).toBe(text);
    if (tone) expect(line?.classList.contains(tone)).toBe(true);
    expect(screen.queryByRole("button", { name: "Connect to Another Lab…" }) !== null).toBe(connectOther);
    expect(screen.queryByRole("button", { name: "Use This Computer's Lab…" }) !== null).toBe(useThisComputer);
    client.stop();
  });

  it("is absent in a browser", async () => {
    const client = await startSignIn(null);
    expect(document.querySelector(".link-line")).toBeNull();
    expect(screen.queryByRole("button", { name: "Connect to Another Lab…" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Use This Computer's Lab…" })).toBeNull();
    client.stop();
  });

  it("follows each answer of the poller and hides Connecting… while in trouble", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const shell = new FakeShell(
      { state: "connecting", hub },
      { state: "unreachable", hub },
      { state: "connected", hub, fingerprint: LAB_A },
    );
    window.kivShell = shell;
    const client = new HubClient("ws://hub.test/console");
    client.start();
    render(<App client={client} />);
    await act(async () => {});
    const line = () => document.querySelector(".link-line")?.textContent;
    expect(line()).toBe("Connecting to 192.168.1.10:7400…");
    expect(screen.queryByText("Connecting…")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(line()).toBe("192.168.1.10:7400 doesn't answer. Is it on? Retrying…");
    expect(screen.getByRole("button", { name: "Connect to Another Lab…" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(line()).toBe("Lab at 192.168.1.10:7400");
    expect(screen.queryByRole("button", { name: "Connect to Another Lab…" })).toBeNull();
    expect(screen.getByRole("button", { name: "Use This Computer's Lab…" })).toBeTruthy();
    // connected is final, and the hub connection not being open shows Connecting… again
    expect(screen.getByText("Connecting…")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(shell.linkCalls).toBe(3);
    client.stop();
  });
});

describe("splitFingerprint", () => {
  const cases: Array<[string, string[]]> = [
    [LAB_A, ["3f2a 91c0 5be7 0d44", "a1b2 c3d4 e5f6 0718"]],
    ["a b c", ["a b", "c"]],
    ["a b", ["a", "b"]],
    ["  a \t b\n c  d e  ", ["a b c", "d e"]],
    ["a\u00a0b", ["a", "b"]],
    ["3f2a91c05be70d44", ["3f2a91c05be70d44"]],
    [" abcd ", [" abcd "]],
    ["", [""]],
  ];
  it.each(cases)("%j", (text, lines) => expect(splitFingerprint(text)).toEqual(lines));
});

describe("Connect to Another Lab", () => {
  it("probes the address as typed, compares, and shows a changed fingerprint in place", async () => {
    const shell = new FakeShell({ state: "local" });
    const client = await startSignIn(shell);
    fireEvent.click(button("Connect to Another Lab…"));
    expect(screen.getByRole("heading", { name: "Connect to Another Lab" })).toBeTruthy();
    const field = addressField();
    expect(document.activeElement).toBe(field);
    for (const [name, value] of [["inputmode", "url"], ["autocomplete", "off"], ["spellcheck", "false"], ["lang", "en"], ["placeholder", "e.g. 192.168.1.10"]]) {
      expect(field.getAttribute(name), name).toBe(value);
    }
    expect(button("Next").disabled).toBe(true);
    typeAddress("   ");
    expect(button("Next").disabled).toBe(true);
    typeAddress(" 192.168.1.10 ");
    fireEvent.click(button("Next"));
    expect(shell.last("probe_lab").args).toEqual({ address: " 192.168.1.10 " });
    expect(button("Next").disabled).toBe(true);
    await settle(shell.last("probe_lab"), "resolve", probeOf("new"));

    expect(screen.getByRole("heading", { name: "Compare the Fingerprint" })).toBeTruthy();
    expect(within(dialog()).getByText(
      "The fingerprint of 192.168.1.10:7400. It must match the one on the lab computer's login screen exactly.",
    )).toBeTruthy();
    const card = screen.getByTestId("lab-fingerprint");
    expect(card.getAttribute("lang")).toBe("en");
    expect([...card.children].map((l) => l.textContent)).toEqual(["3f2a 91c0 5be7 0d44", "a1b2 c3d4 e5f6 0718"]);
    expect(within(dialog()).queryByRole("alert")).toBeNull();
    expect(button("They Match, Connect").className).toBe("primary");

    fireEvent.click(button("They Match, Connect"));
    expect(shell.last("connect_lab").args).toEqual({ address: "192.168.1.10:7400", fingerprint: LAB_A });
    expect(within(dialog()).getByRole("status").textContent).toBe("Restarting to connect…");
    expect(button("Back").disabled).toBe(true);
    expect(button("They Match, Connect").disabled).toBe(true);
    await settle(shell.last("connect_lab"), "reject", { code: "changed_meanwhile", detail: `the lab now shows ${LAB_B}` });
    expect(within(dialog()).getByRole("alert").textContent).toBe("The fingerprint changed meanwhile. Start again.");
    expect(within(dialog()).queryByRole("status")).toBeNull();
    expect(button("Back").disabled).toBe(false);
    expect(button("They Match, Connect").disabled).toBe(false);
    // no toast: the failure stays inside the dialog
    expect(document.querySelectorAll("[role=alert]")).toHaveLength(1);

    fireEvent.click(button("Back"));
    expect(screen.getByRole("heading", { name: "Connect to Another Lab" })).toBeTruthy();
    expect(addressField().value).toBe(" 192.168.1.10 ");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Next").disabled).toBe(false);
    client.stop();
  });

  const failures: Array<[string, unknown, string]> = [
    ["192.168.1.10 x", { code: "bad_address", detail: "bad" }, "Type an address like 192.168.1.10."],
    ["localhost", { code: "this_computer", detail: "localhost" }, "That's this computer. Type the lab computer's address."],
    ["10.0.0.9", { code: "unreachable", detail: "could not reach the hub at 10.0.0.9:7400: Connection refused" }, "Nothing answers there. Check the address and that the lab computer is on."],
    ["10.0.0.9", { code: "not_a_lab", detail: "x" }, "That computer isn't a Talvek Kiv that allows remote connections."],
    ["10.0.0.9", { code: "cannot_save", detail: "reading /x: bad" }, "Couldn't save the lab on this computer."],
    ["10.0.0.9", { code: "something_new", detail: "the detail shows" }, "the detail shows"],
    ["10.0.0.9", "command probe_lab is missing its argument address", "command probe_lab is missing its argument address"],
  ];
  it.each(failures)("%j failing with %j shows %j under the field", async (typed, failure, text) => {
    const shell = new FakeShell({ state: "local" });
    const client = await startSignIn(shell);
    fireEvent.click(button("Connect to Another Lab…"));
    typeAddress(typed);
    fireEvent.click(button("Next"));
    await settle(shell.last("probe_lab"), "reject", failure);
    const alert = within(dialog()).getByRole("alert");
    expect(alert.textContent).toBe(text);
    expect(addressField().getAttribute("aria-invalid")).toBe("true");
    expect(addressField().getAttribute("aria-describedby")).toBe(alert.id);
    expect(button("Next").disabled).toBe(false);
    typeAddress(`${typed}1`);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(addressField().getAttribute("aria-invalid")).toBeNull();
    client.stop();
  });

  const banners: Array<[string, string | null, string | null, string]> = [
    ["trusted", null, "This computer already trusts this lab.", "primary"],
    ["changed", LAB_B, `Careful: this address was another lab (${LAB_B}). Connect only if the lab admin set it up again.`, "danger"],
    ["changed", null, "Careful: this address was another lab (?). Connect only if the lab admin set it up again.", "danger"],
    ["new", null, null, "primary"],
  ];
  it.each(banners)("check %s with previous %j", async (check, previous, banner, style) => {
    const shell = new FakeShell({ state: "local" });
    const client = await startSignIn(shell);
    await openCompare(shell, probeOf(check, previous));
    const shown = dialog().querySelector(".banner");
    expect(shown?.textContent ?? null).toBe(banner);
    // only the danger banner is announced
    expect(shown?.getAttribute("role") ?? null).toBe(check === "changed" ? "alert" : null);
    expect(button("They Match, Connect").className).toBe(style);
    client.stop();
  });

  it("closing keeps only the address, and a late answer changes nothing", async () => {
    const shell = new FakeShell({ state: "local" });
    const client = await startSignIn(shell);
    await openCompare(shell, probeOf("changed", LAB_B));
    fireEvent.keyDown(dialog(), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(button("Connect to Another Lab…"));
    expect(screen.getByRole("heading", { name: "Connect to Another Lab" })).toBeTruthy();
    expect(addressField().value).toBe("192.168.1.10");

    // a probe still out when Cancel is pressed
    fireEvent.click(button("Next"));
    fireEvent.click(button("Cancel"));
    await settle(shell.last("probe_lab"), "resolve", probeOf("new"));
    fireEvent.click(button("Connect to Another Lab…"));
    expect(screen.getByRole("heading", { name: "Connect to Another Lab" })).toBeTruthy();
    expect(button("Next").disabled).toBe(false);

    // a connect_lab failure after closing from the compare step
    fireEvent.click(button("Next"));
    await settle(shell.last("probe_lab"), "resolve", probeOf("new"));
    fireEvent.click(button("They Match, Connect"));
    fireEvent.keyDown(dialog(), { key: "Escape" });
    await settle(shell.last("connect_lab"), "reject", { code: "cannot_save", detail: "disk full" });
    fireEvent.click(button("Connect to Another Lab…"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
    expect(button("Next").disabled).toBe(false);
    client.stop();
  });

  it("speaks Khmer, with the fingerprint and address left in Latin script", async () => {
    setLanguage("km");
    const shell = new FakeShell({ state: "local" });
    const client = await startSignIn(shell);
    fireEvent.click(button("ភ្ជាប់បន្ទប់ផ្សេង…"));
    expect(screen.getByRole("heading", { name: "ភ្ជាប់បន្ទប់ផ្សេង" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("អាសយដ្ឋានបន្ទប់"), { target: { value: "10.0.0.9" } });
    fireEvent.click(button("បន្ទាប់"));
    await settle(shell.last("probe_lab"), "reject", { code: "unreachable", detail: "x" });
    expect(within(dialog()).getByRole("alert").textContent).toBe("គ្មានការឆ្លើយតប។ ពិនិត្យអាសយដ្ឋាន និងថាកុំព្យូទ័របន្ទប់បើក។");
    fireEvent.click(button("បន្ទាប់"));
    await settle(shell.last("probe_lab"), "resolve", probeOf("new"));
    fireEvent.click(button("ដូចគ្នា ភ្ជាប់"));
    expect(within(dialog()).getByRole("status").textContent).toBe("កំពុងចាប់ផ្ដើមឡើងវិញ ដើម្បីភ្ជាប់…");
    expect(screen.getByTestId("lab-fingerprint").getAttribute("lang")).toBe("en");
    client.stop();
  });
});

describe("Use This Computer's Lab", () => {
  it("stays open with the reason when the environment fixes the lab", async () => {
    const shell = new FakeShell({ state: "connected", hub: "192.168.1.10:7400", fingerprint: LAB_A });
    const client = await startSignIn(shell);
    fireEvent.click(button("Use This Computer's Lab…"));
    expect(screen.getByRole("heading", { name: "Use This Computer's Lab?" })).toBeTruthy();
    expect(within(dialog()).getByText("Talvek Kiv restarts with this computer's own lab. You can reconnect to the other lab later.")).toBeTruthy();
    fireEvent.click(button("Restart"));
    expect(shell.sent("use_this_computer")).toHaveLength(1);
    expect(button("Restart").disabled).toBe(true);
    await settle(shell.last("use_this_computer"), "reject", { code: "set_by_environment", detail: "KIV_REMOTE_HUB" });
    expect(within(dialog()).getByRole("alert").textContent).toBe("IT set this computer to one fixed lab (KIV_REMOTE_HUB).");
    expect(button("Restart").disabled).toBe(false);

    fireEvent.click(button("Restart"));
    await settle(shell.last("use_this_computer"), "reject", { code: "cannot_save", detail: "Permission denied" });
    expect(within(dialog()).getByRole("alert").textContent).toBe("Couldn't save the lab on this computer.");

    fireEvent.click(button("Cancel"));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(button("Use This Computer's Lab…"));
    expect(screen.queryByRole("alert")).toBeNull();
    // success has no answer: the page waits for the restart
    fireEvent.click(button("Restart"));
    expect(button("Restart").disabled).toBe(true);
    expect(shell.sent("use_this_computer")).toHaveLength(3);
    client.stop();
  });
});
