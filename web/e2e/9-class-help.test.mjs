import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { BASE, closeAll, eventually, openPage, screenshot, startLab } from "./support.mjs";

let hub;
let browser;
let raw;
let pcs; // pc-001 and pc-002
before(async () => {
  ({ hub, raw, browser } = await startLab({ lab: "Lab 9" }));
  const added = await raw.ask("add_user", { name: "Tom", pin: "135792", role: "teacher" });
  assert.equal(added.ok, true, added.error);
  await hub.pairAgents({ count: 2 });
  pcs = await hub.runAgents({ count: 2, args: ["--student-app"] });
});
after(() => closeAll({ raw, browser, hub }));

const LANGUAGES = [
  {
    lang: "en", name: "Name", pin: "PIN", logIn: "Log In",
    classFirst: "Screens show during a class", start: "Start Class", startTitle: "Start a Class", startCta: "Start",
    className: "Class", startedBy: /^Lab 9 · Tom started it at \d\d:\d\d · \d+ min · 2 of 2 PCs online$/,
    end: "End Class", summaryTitle: "Class Summary", copy: "Copy Summary", copied: "Summary copied", done: "Done",
    labels: ["Students", "Hands raised", "Locks", "Messages", "Websites opened", "Files sent"],
    past: "Past classes", cancel: "Cancel", help: "Help queue", view: "View",
  },
  {
    lang: null, name: "ឈ្មោះ", pin: "លេខសម្ងាត់", logIn: "ចូល",
    classFirst: "អេក្រង់បង្ហាញតែពេលមានថ្នាក់", start: "ចាប់ផ្ដើមថ្នាក់", startTitle: "ចាប់ផ្ដើមថ្នាក់ថ្មី", startCta: "ចាប់ផ្ដើម",
    className: "ថ្នាក់", startedBy: /^Lab 9 · Tom បានចាប់ផ្ដើមនៅម៉ោង \d\d:\d\d · \d+ នាទី · អនឡាញ 2 ក្នុងចំណោម កុំព្យូទ័រ 2 គ្រឿង$/,
    end: "បញ្ចប់ថ្នាក់", summaryTitle: "សេចក្ដីសង្ខេបថ្នាក់", copy: "ចម្លងសេចក្ដីសង្ខេប", copied: "បានចម្លងសេចក្ដីសង្ខេប", done: "រួចរាល់",
    labels: ["សិស្ស", "លើកដៃ", "ចាក់សោ", "សារ", "គេហទំព័របានបើក", "ឯកសារបានផ្ញើ"],
    past: "ថ្នាក់មុនៗ", cancel: "បោះបង់", help: "ជួរសុំជំនួយ", view: "មើល",
  },
];

const tile = (page, id) => page.locator(`.tile[data-device="${id}"]`);
const classEvents = (name) => raw.events.filter((e) => e.type === "class" && e.class?.name === name).length;

for (const L of LANGUAGES) {
  const tag = L.lang ?? "km";
  test(`class and help queue (${tag})`, async (t) => {
    const { page, context, sent } = await openPage(browser, hub, L.lang);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE });
    await page.getByLabel(L.name, { exact: true }).fill("Tom");
    await page.getByLabel(L.pin, { exact: true }).fill("135792");
    await page.getByRole("button", { name: L.logIn }).click();
    await tile(page, "pc-002").waitFor();
    const banner = page.locator(".banner-class");

    await t.test("a teacher outside a class gets the notice instead of the screen", async () => {
      await banner.getByRole("button", { name: L.start }).waitFor();
      await tile(page, "pc-001").dblclick();
      await page.locator(".notices").getByText(L.classFirst).waitFor();
      assert.equal(await page.getByRole("dialog").count(), 0);
    });

    await t.test("Start Class with no name starts the dictionary's class name", async () => {
      const before = classEvents(L.className);
      await banner.getByRole("button", { name: L.start }).click();
      const dialog = page.getByRole("dialog", { name: L.startTitle });
      await dialog.waitFor();
      await screenshot(page, `class-start-${tag}`);
      await dialog.getByRole("button", { name: L.startCta }).click();
      await page.getByRole("button", { name: L.end }).waitFor();
      assert.deepEqual(sent.filter((m) => m.type === "start_class").map((m) => m.name), [L.className]);
      await eventually(() => classEvents(L.className) > before, "the hub's class event");
      await page.getByRole("heading", { name: L.className, exact: true }).waitFor();
      await page.locator(".lab-title p").getByText(L.startedBy).waitFor();
      assert.equal(await page.title(), `${L.className} – Talvek Kiv`);
      await screenshot(page, `class-running-${tag}`);
    });

    await t.test("a lock, then End Class, gives the summary, and Copy Summary copies its text", async () => {
      await page.locator('[data-tour="lock"] button').first().click();
      await page.locator(".tile .lock-veil").nth(1).waitFor();
      await page.getByRole("button", { name: L.end }).click();
      const summary = page.getByRole("dialog", { name: L.className, exact: true });
      await summary.waitFor();
      const sub = await summary.getByText(new RegExp(`^${L.summaryTitle} · `)).textContent();
      const when = sub.slice(`${L.summaryTitle} · `.length);
      const value = async (label) => (await summary.locator("dt", { hasText: new RegExp(`^${label}$`) }).locator("xpath=following-sibling::dd").textContent());
      assert.equal(await value(L.labels[2]), "1");
      assert.equal(await value(L.labels[0]), "2");
      await screenshot(page, `class-summary-${tag}`);

      await summary.getByRole("button", { name: L.copy }).click();
      await page.locator(".notices").getByText(L.copied).waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      const values = ["2", "0", "1", "0", "0", "0"];
      assert.equal(copied, [
        L.className, when, ...L.labels.map((label, i) => `${label}: ${values[i]}`), `${L.labels[0]}: student001, student002`,
      ].join("\n"));
      await summary.getByRole("button", { name: L.done }).click();
      await banner.getByRole("button", { name: L.start }).waitFor();
      assert.equal(await page.title(), "Lab 9 – Talvek Kiv");
      assert.equal((await raw.command([], { kind: "unlock" })).ok, 2);
    });

    await t.test("a class ended from elsewhere closes the live view, opens no summary, and shows under past classes", async () => {
      await banner.getByRole("button", { name: L.start }).click();
      const dialog = page.getByRole("dialog", { name: L.startTitle });
      // the recent name starts at once
      await dialog.getByRole("button", { name: L.className, exact: true }).click();
      await page.getByRole("button", { name: L.end }).waitFor();
      await tile(page, "pc-002").dblclick();
      await page.getByRole("dialog").waitFor();
      assert.equal((await raw.ask("end_class")).ok, true);
      await banner.getByRole("button", { name: L.start }).waitFor();
      await eventually(async () => (await page.getByRole("dialog").count()) === 0, "the live view closed");
      await banner.getByRole("button", { name: L.start }).click();
      const past = page.getByRole("dialog", { name: L.startTitle }).getByRole("region", { name: L.past });
      assert.equal(await past.getByRole("button").count(), 2);
      await screenshot(page, `class-start-past-${tag}`);
      await page.getByRole("button", { name: L.cancel }).click();
    });

    await t.test("a raised hand with a note shows in the help queue; View selects it, Done lowers it", async () => {
      pcs.tell("raise pc-001 <b>help</b>");
      const entry = page.getByRole("button", { name: L.help });
      await entry.locator(".help-badge", { hasText: /^1$/ }).waitFor();
      await entry.click();
      const queue = page.getByRole("dialog", { name: L.help });
      await queue.getByText("sim-pc-001 · “<b>help</b>”").waitFor();
      assert.equal(await queue.locator("b").count(), 0);
      await screenshot(page, `help-queue-${tag}`);

      await queue.getByRole("button", { name: L.view }).click();
      await eventually(async () => (await page.getByRole("dialog").count()) === 0, "the popover closed");
      const selected = await page.locator(".tile.selected").evaluateAll((els) => els.map((e) => e.dataset.device));
      assert.deepEqual(selected, ["pc-001"]);

      const lowered = () => pcs.events((e) => e.pc === "pc-001" && e.event === "hand_lowered").length;
      const before = lowered();
      await entry.click();
      await queue.getByRole("button", { name: L.done }).click();
      await eventually(() => lowered() > before, "the PC lowering its hand");
      assert.ok(pcs.events((e) => e.pc === "pc-001" && e.event === "received" && e.action === "lower_hand").length > 0);
      await eventually(async () => (await entry.locator(".help-badge").count()) === 0, "the badge gone");
    });

    await context.close();
  });
}
