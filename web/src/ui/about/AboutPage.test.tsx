import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { device } from "../../testing/fakes";
import { installLabFakes, startLab } from "../../testing/labHarness";

beforeEach(() => installLabFakes());
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.kivShell;
});

function captureClipboard(): string[] {
  const written: string[] = [];
  vi.stubGlobal("navigator", { ...navigator, userAgent: "TestAgent/1.0", clipboard: { writeText: (t: string) => (written.push(t), Promise.resolve()) } });
  return written;
}

describe("About", () => {
  it("in a browser: versions newest first, the hub's host, a link to the maker, and five copied lines", async () => {
    const written = captureClipboard();
    startLab({ devices: [device("a", { agent_version: "0.1.9" }), device("b", { agent_version: "" }), device("c", { agent_version: "0.1.10" })] });
    fireEvent.click(screen.getByRole("button", { name: "About Talvek Kiv" }));
    expect(screen.getByText("Version 0.1.10")).toBeTruthy();
    expect(screen.getByText("On hub.test")).toBeTruthy();
    const lines = screen.getAllByRole("listitem").map((li) => li.textContent).filter((t) => t?.includes(" · "));
    expect(lines).toEqual(["0.1.10 · 1 PC", "0.1.9 · 1 PC", "? · 1 PC"]);
    const link = screen.getByRole("link", { name: "https://talvek-kiv.org" });
    expect(link.getAttribute("target")).toBe("_blank");
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy Details" })));
    expect(written).toEqual([[
      "Talvek Kiv 0.1.10 (2026-11-07T15:19:03.342Z)",
      "Browser · TestAgent/1.0",
      "Lab hub 0.1.10 · hub.test · protocol 1",
      "Lab: Lab 2",
      "Student PCs: 0.1.10 × 1, 0.1.9 × 1, ? × 1",
    ].join("\n")]);
    expect(screen.getByText("Details copied")).toBeTruthy();
  });

  it("in the app: the linked lab's address, and the maker's address as plain text", async () => {
    const written = captureClipboard();
    const asked: string[] = [];
    window.kivShell = {
      invoke: async (command: string) => {
        asked.push(command);
        return { state: "connected", hub: "192.0.2.10:7400" };
      },
      setTitle: () => {},
      setTheme: () => {},
    };
    startLab();
    fireEvent.click(screen.getByRole("button", { name: "About Talvek Kiv" }));
    expect(await screen.findByText("On 192.0.2.10:7400")).toBeTruthy();
    expect(asked).toContain("lab_link");
    expect(screen.getByText("None yet")).toBeTruthy();
    expect(screen.queryByRole("link")).toBeNull();
    expect(screen.getByText("https://talvek-kiv.org")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy Details" })));
    expect(written[0].split("\n").slice(1)).toEqual([
      "Desktop app · TestAgent/1.0",
      "Lab hub 0.1.10 · 192.0.2.10:7400 · protocol 1",
      "Lab: Lab 2",
      "Student PCs: none",
    ]);
  });
});
