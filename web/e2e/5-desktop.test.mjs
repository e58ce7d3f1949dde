import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { RealHub } from "./realHub.mjs";
import { RawConsole, eventually, launchBrowser, logIn, pageUrl } from "./support.mjs";

let hub;
let browser;
before(async () => {
  hub = await new RealHub().start();
  const raw = await RawConsole.open(hub);
  await raw.setUp({ lab: "Lab 9" });
  raw.close();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await hub?.dispose();
});

// Stands in for the desktop application's page bridge.
function installShell(linkState) {
  window.__shell = { titles: [], themes: [], invoked: [], keys: [], menus: [] };
  window.kivShell = {
    invoke(command) {
      window.__shell.invoked.push(command);
      if (command === "lab_link") return Promise.resolve({ state: linkState, hub: "10.0.0.9:7400" });
      return Promise.reject("no such command");
    },
    setTitle(text) { window.__shell.titles.push(text); },
    setTheme(theme) { window.__shell.themes.push(theme); },
  };
  document.addEventListener("keydown", (e) => window.__shell.keys.push([e.key, e.defaultPrevented]));
  document.addEventListener("contextmenu", (e) => window.__shell.menus.push(e.defaultPrevented));
}

async function desktopPage(linkState, hubUrl = hub.url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(installShell, linkState);
  const page = await context.newPage();
  await page.goto(pageUrl({ url: hubUrl }));
  return { context, page };
}

const shellLog = (page) => page.evaluate(() => window.__shell);

test("inside the desktop application", async (t) => {
  await t.test("title and theme go to the window; browser keys and menus are held back", async () => {
    const { page, context } = await desktopPage("local");
    await page.getByRole("heading", { name: "Log In" }).waitFor();
    await logIn(page);
    await page.getByText("No PCs yet").waitFor();
    await eventually(async () => (await shellLog(page)).titles.includes("Lab 9 – Talvek Kiv"), "the window title");
    const log = await shellLog(page);
    assert.equal(log.titles[0], "Talvek Kiv");
    assert.deepEqual(log.themes.slice(0, 1), [null]);
    await page.keyboard.press("F5");
    await page.keyboard.press("Control+p");
    await page.keyboard.press("Control+Shift+I");
    await page.mouse.click(700, 500, { button: "right" });
    const after = await shellLog(page);
    assert.deepEqual(after.keys.filter(([k]) => k === "F5" || k === "p" || k === "I").map(([, p]) => p), [true, true, true]);
    assert.deepEqual(after.menus, [true]);
    await page.getByRole("button", { name: "Account: Ann" }).click();
    await page.getByRole("menuitemradio", { name: "Dark" }).click();
    await eventually(async () => (await shellLog(page)).themes.includes("dark"), "the window theme");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    await context.close();
  });

  await t.test("a lab link in trouble hides Connecting…", async () => {
    const dead = "ws://127.0.0.1:9/console";
    const trouble = await desktopPage("unreachable", dead);
    await trouble.page.getByRole("heading", { name: "Log In" }).waitFor();
    await eventually(async () => (await shellLog(trouble.page)).invoked.filter((c) => c === "lab_link").length >= 2, "lab_link polling");
    assert.equal(await trouble.page.getByText("Connecting…").count(), 0);
    await trouble.context.close();

    const calm = await desktopPage("local", dead);
    await calm.page.getByText("Connecting…").waitFor();
    await calm.context.close();
  });
});
