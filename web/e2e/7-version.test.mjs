import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { RealHub } from "./realHub.mjs";
import { eventually, launchBrowser, pageUrl } from "./support.mjs";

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

test("the page was built as the version the hub's welcome gives", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const welcomes = [];
  page.on("websocket", (ws) => {
    ws.on("framereceived", ({ payload }) => {
      if (typeof payload !== "string") return;
      const event = JSON.parse(payload);
      if (event.type === "welcome") welcomes.push(event);
    });
  });
  await page.goto(pageUrl(hub));
  const welcome = await eventually(() => welcomes[0], "the hub's welcome to the page");
  const shown = await page.evaluate(() => document.documentElement.dataset.version);
  assert.match(welcome.version, /^\d+\.\d+\.\d+$/);
  assert.equal(shown, welcome.version);
  await context.close();
});
