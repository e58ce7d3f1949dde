import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, eventually, logIn, openPage, screenshot, startLab } from "./support.mjs";

let hub;
let browser;
let raw;
let first; // pc-001 and pc-002
let second; // pc-003
before(async () => {
  ({ hub, raw, browser } = await startLab({ lab: "Lab 3" }));
  await hub.pairAgents({ count: 3 });
  first = await hub.runAgents({ count: 2, first: 1 });
  second = await hub.runAgents({ count: 1, first: 3 });
});
after(() => closeAll({ raw, browser, hub }));

const tileNames = (page) =>
  page.locator(".tile-grid .tile .tile-title").evaluateAll((els) => els.map((e) => e.textContent));
// Waits for the grid to show exactly these titles, in order; a time-out names what it showed.
async function namesBecome(page, expected, what) {
  let last = [];
  try {
    await eventually(async () => (last = await tileNames(page)).join("|") === expected.join("|"), what);
  } catch (e) {
    throw new Error(`${e.message}: showing ${JSON.stringify(last)}`);
  }
}
const tile = (page, id) => page.locator(`.tile[data-device="${id}"]`);

test("lab screen", async (t) => {
  const { page } = await openPage(browser, hub);
  await logIn(page);

  await t.test("the simulated PCs come online, and go offline with their process", async () => {
    await page.getByRole("button", { name: "Online 3" }).waitFor();
    assert.deepEqual(await tileNames(page), ["student001", "student002", "student003"]);
    assert.equal(await second.stop(), 0, second.log());
    await page.getByRole("button", { name: "Online 2" }).waitFor();
    await page.getByRole("button", { name: "Offline 1" }).waitFor();
    await page.getByText("2 of 3 PCs online", { exact: true }).waitFor();
  });

  await t.test("chips filter and search matches names and apps", async () => {
    const search = page.getByLabel("Search PCs or students");
    const cases = [
      { query: "STUDENT002", names: ["student002"] },
      { query: "notepad", names: ["student001", "student002", "student003"] },
      { query: "sim-pc-003", names: ["student003"] },
      { query: "nobody here", names: [] },
    ];
    for (const c of cases) {
      await search.fill(c.query);
      await namesBecome(page, c.names, `the search for ${c.query}`);
    }
    await search.fill("");
    await page.getByRole("button", { name: "Offline 1" }).click();
    await namesBecome(page, ["student003"], "the offline filter");
    await page.getByRole("button", { name: "Offline 1" }).click();
    await eventually(async () => (await tileNames(page)).length === 3, "the filter cleared");
  });

  await t.test("a raised hand shows on its tile and in the chips", async () => {
    first.tell("raise pc-002 Need help");
    await page.getByRole("button", { name: "Hands raised 1" }).waitFor();
    await tile(page, "pc-002").locator(".badge.hand").waitFor();
    first.tell("lower pc-002");
    await eventually(async () => (await page.getByRole("button", { name: /^Hands raised/ }).count()) === 0, "the hand lowered");
  });

  await t.test("renamed PCs sort by number", async () => {
    assert.equal((await raw.ask("rename_pc", { device_id: "pc-001", name: "PC 10" })).ok, true);
    assert.equal((await raw.ask("rename_pc", { device_id: "pc-002", name: "PC 2" })).ok, true);
    await namesBecome(page, ["PC 2", "PC 10", "student003"], "PC 2 before PC 10");
  });

  await t.test("Ctrl+A selects the list and Escape clears it", async () => {
    await page.locator("main.lab").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+a");
    await page.getByText("2 of 3 PCs online · 3 selected").waitFor();
    await page.keyboard.press("Escape");
    await page.getByText("2 of 3 PCs online", { exact: true }).waitFor();
  });

  await t.test("a lock reaches the online PC, and its tile shows it locked", async () => {
    const lock = await raw.command(["pc-001", "pc-003"], { kind: "lock", message: null, blank: false });
    assert.deepEqual(
      { action: lock.action, sent: lock.sent, ok: lock.ok, failed: lock.failed },
      { action: "lock", sent: 2, ok: 1, failed: [{ device_id: "pc-003", error: "PC is offline" }] },
    );
    await tile(page, "pc-001").locator(".lock-veil", { hasText: "Locked" }).waitFor();
    await page.getByRole("button", { name: "Locked 1" }).waitFor();
    assert.equal(await tile(page, "pc-002").locator(".lock-veil").count(), 0);

    const unlock = await raw.command([], { kind: "unlock" });
    assert.deepEqual([unlock.action, unlock.sent, unlock.ok, unlock.failed], ["unlock", 2, 2, []]);
    await eventually(async () => (await tile(page, "pc-001").locator(".lock-veil").count()) === 0, "the lock veil gone");
  });

  await t.test("a pending power action counts down on its tile until cancelled", async () => {
    const cases = [
      { op: "restart", text: /^Restarts in (\d+) s$/ },
      { op: "shutdown", text: /^Shuts down in (\d+) s$/ },
      { op: "log_out", text: /^Logs out in (\d+) s$/ },
    ];
    const busy = tile(page, "pc-002").locator(".busy-veil");
    for (const c of cases) {
      const power = await raw.command(["pc-002"], { kind: "power", op: c.op });
      assert.deepEqual([power.action, power.ok, power.failed], [c.op, 1, []]);
      const shown = await eventually(async () => {
        const texts = await busy.allTextContents();
        return texts.length ? texts[0].trim() : null;
      }, `the ${c.op} countdown`);
      const m = shown.match(c.text);
      assert.ok(m, `${c.op}: ${shown}`);
      // The PC counts 60 s; the screen clock may be up to one tick behind.
      assert.ok(Number(m[1]) > 0 && Number(m[1]) <= 61, shown);
      const cancel = await raw.command(["pc-002"], { kind: "cancel_power" });
      assert.deepEqual([cancel.action, cancel.ok], ["cancel_power", 1]);
      await eventually(async () => (await busy.count()) === 0, `the ${c.op} countdown gone`);
    }
  });

  await t.test("a hostile PC name stays text", async () => {
    assert.equal((await raw.ask("rename_pc", { device_id: "pc-001", name: "<b>PC</b>" })).ok, true);
    await page.locator(".tile-title", { hasText: "<b>PC</b>" }).waitFor();
    assert.equal(await page.locator(".tile b").count(), 0);
    await screenshot(page, "lab-grid-en");
  });

  await t.test("the room plan shows desks and selects a row", async () => {
    assert.equal((await raw.ask("set_room", { rows: 2, cols: 3 })).ok, true);
    assert.equal((await raw.ask("set_seat", { device_id: "pc-001", seat: { row: 0, col: 0 } })).ok, true);
    assert.equal((await raw.ask("set_seat", { device_id: "pc-002", seat: { row: 0, col: 2 } })).ok, true);
    await page.getByRole("radio", { name: "Room" }).click();
    await page.getByText("Front of the room").waitFor();
    await page.getByRole("img", { name: "Empty desk, row 1, seat 2" }).waitFor();
    await page.getByText("Not on a desk (1)").waitFor();
    await page.getByRole("button", { name: "Select row 1" }).click();
    await page.getByText("2 of 3 PCs online · 2 selected").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("kiv-view")), "room");
    await screenshot(page, "lab-room-en");
  });

  await t.test("the lab screen in Khmer at the window's smallest width", async () => {
    const km = await openPage(browser, hub, null);
    await km.page.setViewportSize({ width: 1280, height: 720 });
    await km.page.getByLabel("ឈ្មោះ").fill("Ann");
    await km.page.getByLabel("លេខសម្ងាត់").fill("246813");
    await km.page.getByRole("button", { name: "ចូល" }).click();
    await km.page.getByText("អនឡាញ 2 ក្នុងចំណោម កុំព្យូទ័រ 3 គ្រឿង").waitFor();
    await km.page.getByRole("radio", { name: "ក្រឡា" }).click();
    await km.page.locator(".tile-grid .tile").nth(2).waitFor();
    const overflow = await km.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.equal(overflow, 0);
    await screenshot(km.page, "lab-grid-km");
    await km.context.close();
  });
});
