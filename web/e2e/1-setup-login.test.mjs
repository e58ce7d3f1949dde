import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { RealHub } from "./realHub.mjs";
import { RawConsole, eventually, launchBrowser, logIn, openPage, screenshot, setUpLab } from "./support.mjs";

let hub;
let browser;
before(async () => {
  hub = await new RealHub().start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await hub?.dispose();
});

test("set-up and log-in", async (t) => {
  const { page, sent } = await openPage(browser, hub);
  const late = await openPage(browser, hub);
  await page.getByRole("heading", { name: "Set Up Talvek Kiv" }).waitFor();
  await late.page.getByRole("heading", { name: "Set Up Talvek Kiv" }).waitFor();

  await t.test("PINs that differ send nothing", async () => {
    await eventually(() => sent.some((m) => m.type === "hello"), "the page's hello");
    const before = sent.length;
    await page.getByLabel("Lab name").fill("Lab 2");
    await page.getByLabel("Name", { exact: true }).fill("Ann");
    await page.getByLabel("PIN", { exact: true }).fill("246813");
    await page.getByLabel("Confirm PIN").fill("246814");
    await page.getByRole("button", { name: "Create Admin Account" }).click();
    await page.getByText("PINs don't match.").waitFor();
    assert.equal(sent.slice(before).filter((m) => m.type === "setup").length, 0);
    const raw = await RawConsole.open(hub);
    assert.equal((await raw.next((e) => e.type === "welcome")).needs_setup, true);
    raw.close();
  });

  await t.test("a PIN that is too easy is refused by the hub", async () => {
    await page.getByLabel("PIN", { exact: true }).fill("111111");
    await page.getByLabel("Confirm PIN").fill("111111");
    await page.getByRole("button", { name: "Create Admin Account" }).click();
    await page.getByText("That PIN is too easy to guess.").waitFor();
  });

  await t.test("Create Admin Account leads to the empty lab", async () => {
    await setUpLab(page);
    await page.getByText("No PCs yet").waitFor();
    assert.equal(await page.title(), "Lab 2 – Talvek Kiv");
  });

  await t.test("a second set-up console is told to log in", async () => {
    await setUpLab(late.page, { name: "Bo", pin: "975310", lab: "Other" });
    await late.page.getByText("This lab is already set up. Log in instead.").waitFor();
    await late.page.context().close();
  });

  await t.test("a wrong PIN is refused", async () => {
    const other = await openPage(browser, hub);
    await other.page.getByRole("heading", { name: "Log In" }).waitFor();
    await other.page.getByText("Lab 2").waitFor();
    await logIn(other.page, "Ann", "000111");
    await other.page.getByText("Name or PIN is not right.").waitFor();
    await other.context.close();
  });

  await t.test("a reload resumes, a new window logs in anew", async () => {
    await page.reload();
    await page.getByText("No PCs yet").waitFor();
    const fresh = await openPage(browser, hub);
    await fresh.page.getByRole("heading", { name: "Log In" }).waitFor();
    assert.equal(await fresh.page.getByText("No PCs yet").count(), 0);
    await fresh.context.close();
  });

  await t.test("the Khmer sign-in screen", async () => {
    const km = await openPage(browser, hub, null);
    await km.page.getByRole("heading", { name: "ចូល" }).waitFor();
    await km.page.evaluate(() => document.fonts.ready);
    await screenshot(km.page, "sign-in-km");
    await km.context.close();
  });
});
