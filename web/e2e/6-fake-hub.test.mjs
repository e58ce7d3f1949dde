// What a real hub cannot be made to do on demand: send a picture at a chosen
// moment and hold a PC that is on but silent. A stand-in hub plays these;
// real pictures are tested in 8-live-view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { FakeHub } from "./fakeHub.mjs";
import { eventually, launchBrowser, logIn, openPage, screenshot } from "./support.mjs";

let hub;
let browser;
before(async () => {
  hub = await new FakeHub({ labName: "Lab 3" }).start();
  hub.users.set("Ann", { pin: "246813", role: "admin" });
  hub.addPc("pc-a", { hostname: "lab3-01", user: "sok", app: "Mozilla Firefox" });
  hub.addPc("pc-b", { hostname: "lab3-02", user: "dara", app: "Typing Tutor", hand: { note: null, since: Date.now() } });
  hub.addPc("pc-c", { hostname: "lab3-03", presence: "offline" });
  hub.addPc("pc-d", { hostname: "lab3-04", presence: "missing" });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await hub?.stop();
});

const tile = (page, id) => page.locator(`.tile[data-device="${id}"]`);

test("stand-in hub", async (t) => {
  const { page, sent } = await openPage(browser, hub);
  await logIn(page);
  await page.locator(".tile").first().waitFor();

  await t.test("thumbnails arrive as blob pictures for the watched online PCs", async () => {
    const watch = await eventually(() => sent.filter((m) => m.type === "watch").pop(), "a watch");
    assert.deepEqual(watch.devices, ["pc-a", "pc-b", "pc-c", "pc-d"]);
    hub.sendThumbnails();
    for (const id of ["pc-a", "pc-b"]) {
      const src = await eventually(() => tile(page, id).locator("img.thumb").getAttribute("src").catch(() => null), `${id}'s thumbnail`);
      assert.match(src, /^blob:/);
      const width = await tile(page, id).locator("img.thumb").evaluate((img) => img.decode().then(() => img.naturalWidth));
      assert.equal(width, 160);
    }
    for (const id of ["pc-c", "pc-d"]) assert.equal(await tile(page, id).locator("img.thumb[src]").count(), 0);
    await screenshot(page, "lab-thumbnails-en");
  });

  await t.test("a PC that is on but silent says so, with the reason on Why?", async () => {
    await tile(page, "pc-d").getByText("Not connected").first().waitFor();
    await tile(page, "pc-d").getByRole("button", { name: "Why?" }).click();
    await page.getByText("This PC is on, but Talvek Kiv on it isn't answering.", { exact: false }).waitFor();
    await page.keyboard.press("Escape");
  });

  await t.test("the Khmer lab screen with pictures", async () => {
    const km = await openPage(browser, hub, null);
    await km.page.setViewportSize({ width: 1280, height: 720 });
    await km.page.getByLabel("ឈ្មោះ").fill("Ann");
    await km.page.getByLabel("លេខសម្ងាត់").fill("246813");
    await km.page.getByRole("button", { name: "ចូល" }).click();
    await km.page.locator(".tile").first().waitFor();
    hub.sendThumbnails();
    await km.page.locator(".tile img.thumb").first().waitFor();
    await km.page.evaluate(() => document.fonts.ready);
    await screenshot(km.page, "lab-pictures-km");
    await km.context.close();
  });
});
