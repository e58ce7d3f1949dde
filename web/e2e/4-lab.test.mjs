import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { FakeHub } from "./fakeHub.mjs";
import { RawConsole, eventually, launchBrowser, logIn, openPage, screenshot } from "./support.mjs";

let hub;
let browser;
let raw;
before(async () => {
  hub = await new FakeHub({ labName: "Lab 3" }).start();
  hub.users.set("Ann", { pin: "246813", role: "admin" });
  hub.addPc("pc-a", { hostname: "lab3-01", user: "sok", app: "Mozilla Firefox" });
  hub.addPc("pc-b", { hostname: "lab3-02", user: "dara", app: "Typing Tutor", hand: { note: null, since: Date.now() } });
  hub.addPc("pc-c", { hostname: "lab3-03", presence: "offline" });
  browser = await launchBrowser();
  raw = await RawConsole.open(hub);
  assert.equal((await raw.ask("login", { name: "Ann", pin: "246813" })).result.ok, true);
});
after(async () => {
  raw?.close();
  await browser?.close();
  await hub?.stop();
});

const tileNames = (page) =>
  page.locator(".tile-grid .tile .tile-title").evaluateAll((els) => els.map((e) => e.textContent));

test("lab screen", async (t) => {
  const { page } = await openPage(browser, hub);
  await logIn(page);
  await page.locator(".tile").first().waitFor();

  await t.test("chips count and search filters", async () => {
    await page.getByRole("button", { name: "Online 2" }).waitFor();
    await page.getByRole("button", { name: "Offline 1" }).waitFor();
    await page.getByRole("button", { name: "Hands raised 1" }).waitFor();
    await page.getByLabel("Search PCs or students").fill("FIREFOX");
    await eventually(async () => (await tileNames(page)).join() === "sok", "the search to keep one PC");
    await page.getByLabel("Search PCs or students").fill("");
    await page.getByRole("button", { name: "Offline 1" }).click();
    await eventually(async () => (await tileNames(page)).join() === "lab3-03", "the offline filter");
    await page.getByRole("button", { name: "Offline 1" }).click();
  });

  await t.test("renamed PCs sort by number", async () => {
    assert.equal((await raw.ask("rename_pc", { device_id: "pc-a", name: "PC 10" })).ok, true);
    assert.equal((await raw.ask("rename_pc", { device_id: "pc-b", name: "PC 2" })).ok, true);
    await eventually(async () => (await tileNames(page)).join("|") === "PC 2|PC 10|lab3-03", "PC 2 before PC 10");
  });

  await t.test("Ctrl+A selects the list and Escape clears it", async () => {
    await page.locator("main.lab").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+a");
    await page.getByText("2 of 3 PCs online · 3 selected").waitFor();
    await page.keyboard.press("Escape");
    await page.getByText("2 of 3 PCs online", { exact: true }).waitFor();
  });

  await t.test("thumbnails arrive as blob pictures", async () => {
    hub.sendThumbnails();
    const src = await eventually(
      () => page.locator(".tile img.thumb").first().getAttribute("src").catch(() => null),
      "a thumbnail",
    );
    assert.match(src, /^blob:/);
    const watch = hub.received.filter((m) => m.type === "watch").pop();
    assert.deepEqual(watch.devices, ["pc-a", "pc-b", "pc-c"]);
  });

  await t.test("a hostile PC name stays text", async () => {
    assert.equal((await raw.ask("rename_pc", { device_id: "pc-a", name: "<b>PC</b>" })).ok, true);
    await page.locator(".tile-title", { hasText: "<b>PC</b>" }).waitFor();
    assert.equal(await page.locator(".tile b").count(), 0);
    await screenshot(page, "lab-grid-en");
  });

  await t.test("the room plan shows desks and selects a row", async () => {
    assert.equal((await raw.ask("set_seat", { device_id: "pc-a", seat: { row: 0, col: 0 } })).ok, true);
    assert.equal((await raw.ask("set_seat", { device_id: "pc-b", seat: { row: 0, col: 2 } })).ok, true);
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
    await km.page.locator(".tile img.thumb").first().waitFor();
    const overflow = await km.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.equal(overflow, 0);
    await screenshot(km.page, "lab-grid-km");
    await km.context.close();
  });
});
