import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { RealHub } from "./realHub.mjs";
import { RawConsole, launchBrowser, logIn, openPage } from "./support.mjs";

let hub;
let browser;
before(async () => {
  hub = await new RealHub().start();
  const raw = await RawConsole.open(hub);
  await raw.setUp({ lab: "Lab 5" });
  raw.close();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await hub?.dispose();
});

test("sessions", async (t) => {
  const { page, sent } = await openPage(browser, hub);
  await page.getByRole("heading", { name: "Log In" }).waitFor();
  await page.getByText("Lab 5").waitFor();

  await t.test("a PIN changed elsewhere ends this session with a notice", async () => {
    await logIn(page);
    await page.getByText("No PCs yet").waitFor();
    const raw = await RawConsole.open(hub);
    await raw.logIn("Ann", "246813");
    const changed = await raw.ask("change_pin", { old_pin: "246813", new_pin: "135792" });
    assert.deepEqual([changed.ok, changed.error], [true, null]);
    raw.close();
    await page.getByRole("status").filter({ hasText: "Your session ended. Log in again." }).waitFor();
    await page.getByRole("heading", { name: "Log In" }).waitFor();
  });

  await t.test("Log Out shows no notice", async () => {
    await logIn(page, "Ann", "135792");
    await page.getByText("No PCs yet").waitFor();
    await page.getByRole("button", { name: "Account: Ann" }).click();
    await page.getByRole("menuitem", { name: "Log Out" }).click();
    await page.getByRole("heading", { name: "Log In" }).waitFor();
    assert.equal(await page.getByText("Your session ended. Log in again.").count(), 0);
    assert.equal(sent.filter((m) => m.type === "logout").length, 1);
  });

  await t.test("a stopped hub is named, and a restarted one asks for a new log-in", async () => {
    await logIn(page, "Ann", "135792");
    await page.getByText("No PCs yet").waitFor();
    assert.equal(await hub.stop(), 0, hub.log());
    await page.getByText(`Can't reach the lab at ${hub.url}. Retrying…`).waitFor();
    await page.getByText("Can't reach the lab. Retrying…").waitFor();
    await hub.start();
    // Sessions live in the hub's memory: the stored token no longer resumes.
    await page.getByRole("heading", { name: "Log In" }).waitFor({ timeout: 20_000 });
    await page.getByText("Lab 5").waitFor();
    assert.equal(await page.getByRole("status").count(), 0);
    await logIn(page, "Ann", "135792");
    await page.getByText("No PCs yet").waitFor();
  });
});
