import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { FakeHub } from "./fakeHub.mjs";
import { RawConsole, launchBrowser, logIn, openPage } from "./support.mjs";

let hub;
let browser;
before(async () => {
  hub = await new FakeHub({ labName: "Lab 5" }).start();
  hub.users.set("Ann", { pin: "246813", role: "admin" });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await hub?.stop();
});

test("sessions", async (t) => {
  const { page } = await openPage(browser, hub);
  await page.getByRole("heading", { name: "Log In" }).waitFor();

  await t.test("a PIN changed elsewhere ends this session with a notice", async () => {
    await logIn(page);
    await page.getByText("No PCs yet").waitFor();
    const raw = await RawConsole.open(hub);
    assert.equal((await raw.ask("login", { name: "Ann", pin: "246813" })).result.ok, true);
    assert.equal((await raw.ask("change_pin", { old_pin: "246813", new_pin: "135792" })).ok, true);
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
    assert.equal(hub.received.filter((m) => m.type === "logout").length, 1);
  });

  await t.test("a stopped hub is named, and a restarted one asks for a new log-in", async () => {
    await logIn(page, "Ann", "135792");
    await page.getByText("No PCs yet").waitFor();
    const port = hub.port;
    const users = hub.users;
    await hub.stop();
    await page.getByText(`Can't reach the lab at ws://127.0.0.1:${port}/console. Retrying…`).waitFor();
    await page.getByText("Can't reach the lab. Retrying…").waitFor();
    hub = new FakeHub({ labName: "Lab 5" });
    hub.users = users;
    await hub.start(port);
    await page.getByRole("heading", { name: "Log In" }).waitFor({ timeout: 20_000 });
    assert.equal(await page.getByRole("status").count(), 0);
  });
});
