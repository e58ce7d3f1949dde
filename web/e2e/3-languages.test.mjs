import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { RealHub } from "./realHub.mjs";
import { RawConsole, launchBrowser, openPage } from "./support.mjs";

let hub;
let browser;
before(async () => {
  hub = await new RealHub().start();
  const raw = await RawConsole.open(hub);
  await raw.setUp({ lab: "Lab 7" });
  raw.close();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await hub?.dispose();
});

test("languages", async (t) => {
  const { page, context } = await openPage(browser, hub, null);

  await t.test("Khmer by default, with the bundled Khmer font", async () => {
    await page.getByRole("heading", { name: "ចូល" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "km");
    const loaded = await page.evaluate(async () => {
      await document.fonts.load('16px "Kantumruy Pro Variable"', "ចូល");
      return document.fonts.check('16px "Kantumruy Pro Variable"', "ចូល");
    });
    assert.equal(loaded, true);
  });

  await t.test("a hub error shows in Khmer", async () => {
    await page.getByLabel("ឈ្មោះ").fill("Ann");
    await page.getByLabel("លេខសម្ងាត់").fill("999999");
    await page.getByRole("button", { name: "ចូល" }).click();
    await page.getByText("ឈ្មោះ ឬលេខសម្ងាត់មិនត្រឹមត្រូវ។").waitFor();
  });

  await t.test("the hub's lockout, a text with a number in it, shows in Khmer", async () => {
    // Four more wrong PINs from this address lock the account.
    const raw = await RawConsole.open(hub);
    for (let i = 0; i < 4; i++) {
      const auth = await raw.ask("login", { name: "Ann", pin: "999999" });
      assert.equal(auth.result.error, "Name or PIN is not right.");
    }
    raw.close();
    await page.getByLabel("លេខសម្ងាត់").fill("246813");
    await page.getByRole("button", { name: "ចូល" }).click();
    await page.getByText(/^លេខសម្ងាត់ខុសច្រើនដងពេក។ ព្យាយាមម្ដងទៀតក្នុងរយៈពេល \d+ នាទី។$/).waitFor();
  });

  await t.test("the picker switches and persists the language", async () => {
    await page.getByRole("button", { name: "English" }).click();
    await page.getByRole("heading", { name: "Log In" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("kiv-locale")), "en");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await page.reload();
    await page.getByRole("heading", { name: "Log In" }).waitFor();
  });

  await t.test("?lang= wins for one load without being stored", async () => {
    await page.goto(page.url().replace(/([?&])lang=[^&]*&?/, "$1") + "&lang=km");
    await page.getByRole("heading", { name: "ចូល" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("kiv-locale")), "en");
  });
  await context.close();
});
