import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { RealHub } from "./realHub.mjs";
import { RawConsole, eventually, launchBrowser, openPage, screenshot } from "./support.mjs";

let hub;
let browser;
before(async () => {
  hub = await new RealHub().start();
  const raw = await RawConsole.open(hub);
  await raw.setUp({ lab: "Lab 8" });
  raw.close();
  await hub.pairAgents({ count: 3 });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await hub?.dispose();
});

const LANGUAGES = [
  {
    lang: "en", name: "Name", pin: "PIN", logIn: "Log In", search: "Search PCs or students",
    screen: (n) => `${n}'s screen`, live: "Live", inControl: "In Control", take: "Take Control", stop: "Stop Control",
    note: "The student sees “Teacher is viewing”. Each view is in the audit log.",
    controlling: "You have control: your mouse and keys go to this PC. The student sees “Teacher has control”.",
    offline: "This PC went offline.", notHere: "Take Control works on Windows PCs.", next: "Next PC", prev: "Previous PC",
  },
  {
    lang: null, name: "ឈ្មោះ", pin: "លេខសម្ងាត់", logIn: "ចូល", search: "ស្វែងរកកុំព្យូទ័រ ឬសិស្ស",
    screen: (n) => `អេក្រង់របស់ ${n}`, live: "ផ្ទាល់", inControl: "កំពុងបញ្ជា", take: "បញ្ជាពីចម្ងាយ", stop: "ឈប់បញ្ជា",
    note: "សិស្សឃើញ “គ្រូកំពុងមើល”។ ការមើលនីមួយៗត្រូវបានកត់ត្រាក្នុងកំណត់ហេតុសកម្មភាព។",
    controlling: "អ្នកកំពុងបញ្ជា៖ កណ្ដុរ និងក្ដារចុចរបស់អ្នក ទៅកាន់កុំព្យូទ័រនេះ។ សិស្សឃើញ “គ្រូកំពុងបញ្ជា”។",
    offline: "កុំព្យូទ័រនេះក្រៅបណ្ដាញហើយ។", notHere: "ការបញ្ជាពីចម្ងាយ ដំណើរការលើកុំព្យូទ័រ Windows។",
    next: "កុំព្យូទ័របន្ទាប់", prev: "កុំព្យូទ័រមុន",
  },
];

const tile = (page, id) => page.locator(`.tile[data-device="${id}"]`);
// Every input event a group's PCs received so far, in order.
const inputEvents = (group) =>
  group.events((e) => e.event === "received" && e.type === "input").flatMap((e) => e.events);
const lastLiveView = (sent) => sent.filter((m) => m.type === "live_view").at(-1)?.device;

for (const L of LANGUAGES) {
  const tag = L.lang ?? "km";
  test(`live view and Take Control (${tag})`, async (t) => {
    // pc-001 can be controlled and runs alone, so that stopping it takes only it offline.
    const controllable = await hub.runAgents({ count: 1, first: 1, args: ["--can-control", "--student-app"] });
    const others = await hub.runAgents({ count: 2, first: 2, args: ["--student-app"] });
    const { page, context, sent } = await openPage(browser, hub, L.lang);
    await page.getByLabel(L.name, { exact: true }).fill("Ann");
    await page.getByLabel(L.pin, { exact: true }).fill("246813");
    await page.getByRole("button", { name: L.logIn }).click();
    const view = page.getByRole("dialog");

    await t.test("tiles show pictures from the hub", async () => {
      for (const id of ["pc-001", "pc-002", "pc-003"]) {
        const src = await eventually(async () => {
          const img = tile(page, id).locator("img.thumb");
          return (await img.count()) ? img.getAttribute("src") : null;
        }, `the picture of ${id}`, 15_000);
        assert.match(src, /^blob:/);
      }
    });

    await t.test("a double-click opens the PC's screen; arrows move, Escape closes", async () => {
      await tile(page, "pc-002").dblclick();
      await page.getByRole("dialog", { name: L.screen("student002") }).waitFor();
      await view.getByText(L.live, { exact: true }).waitFor();
      await view.getByText(L.note).waitFor();
      const src = await eventually(async () => {
        const img = view.locator("img.live-img");
        return (await img.count()) ? img.getAttribute("src") : null;
      }, "the live picture", 15_000);
      assert.match(src, /^blob:/);
      assert.equal(lastLiveView(sent), "pc-002");
      await screenshot(page, `live-view-${tag}`);

      await page.keyboard.press("ArrowRight");
      await page.getByRole("dialog", { name: L.screen("student003") }).waitFor();
      assert.equal(await view.getByRole("button", { name: L.next }).isDisabled(), true);
      await page.keyboard.press("ArrowLeft");
      await page.getByRole("dialog", { name: L.screen("student002") }).waitFor();
      await page.keyboard.press("Escape");
      await view.waitFor({ state: "detached" });
      await eventually(() => lastLiveView(sent) === null, "live_view null after closing");
    });

    await t.test("Space opens the one selected online PC", async () => {
      await tile(page, "pc-001").click();
      await page.keyboard.press("Space");
      await page.getByRole("dialog", { name: L.screen("student001") }).waitFor();
      assert.equal(lastLiveView(sent), "pc-001");
    });

    await t.test("Take Control drives the PC's mouse and keys", async () => {
      await view.getByRole("button", { name: L.take }).click();
      await view.getByText(L.inControl, { exact: true }).waitFor();
      await view.getByText(L.controlling).waitFor();
      await screenshot(page, `live-control-${tag}`);
      const before = inputEvents(controllable).length;
      const picture = view.locator("img.live-img");
      await picture.click({ position: { x: 40, y: 30 } });
      const clicked = await eventually(() => {
        const events = inputEvents(controllable).slice(before);
        const down = events.findIndex((e) => e.kind === "button" && e.down);
        const up = events.findIndex((e, i) => i > down && e.kind === "button" && !e.down);
        return down > 0 && up > down ? { events, down, up } : null;
      }, "the click on the PC");
      const { events, down, up } = clicked;
      assert.equal(events[down - 1].kind, "move");
      assert.equal(events[up - 1].kind, "move");
      assert.deepEqual([events[down].button, events[up].button], ["left", "left"]);
      for (const e of [events[down - 1], events[up - 1]]) {
        assert.ok(e.x >= 0 && e.x <= 10_000 && e.y >= 0 && e.y <= 10_000, JSON.stringify(e));
      }

      await page.keyboard.press("a");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Control+f");
      const want = [
        { kind: "key", code: "KeyA", down: true }, { kind: "key", code: "KeyA", down: false },
        { kind: "key", code: "Escape", down: true }, { kind: "key", code: "Escape", down: false },
        { kind: "key", code: "ControlLeft", down: true }, { kind: "key", code: "KeyF", down: true },
        { kind: "key", code: "KeyF", down: false }, { kind: "key", code: "ControlLeft", down: false },
      ];
      await eventually(() => {
        const keys = inputEvents(controllable).filter((e) => e.kind === "key");
        return JSON.stringify(keys.slice(-want.length)) === JSON.stringify(want);
      }, "a, Escape and Ctrl+F on the PC");
      // Escape went to the PC, not to the view; Ctrl+F did not reach the lab's search.
      await page.getByRole("dialog", { name: L.screen("student001") }).waitFor();
      const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.getAttribute("placeholder"));
      assert.notEqual(focused, L.search);

      const box = await picture.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const flickFrom = inputEvents(controllable).length;
      await page.mouse.down();
      await page.mouse.wheel(0, 10_000);
      await page.mouse.up();
      const flick = await eventually(() => {
        const events = inputEvents(controllable).slice(flickFrom);
        const wheel = events.findIndex((e) => e.kind === "wheel");
        const release = events.findIndex((e, i) => i > wheel && e.kind === "button" && !e.down);
        return wheel >= 0 && release > wheel ? events[wheel] : null;
      }, "the flick and the button release after it");
      assert.deepEqual(flick, { kind: "wheel", dx: 0, dy: -2400 });
      for (const e of inputEvents(controllable)) {
        if (e.kind === "wheel") assert.ok(Math.abs(e.dx) <= 2400 && Math.abs(e.dy) <= 2400, JSON.stringify(e));
      }
    });

    await t.test("the PC going offline shows it and leaves control", async () => {
      assert.equal(await controllable.stop(), 0, controllable.log());
      await view.getByText(L.offline).waitFor();
      await view.getByText(L.live, { exact: true }).waitFor();
      assert.equal(await view.getByRole("button", { name: L.take }).isDisabled(), true);
      assert.equal(await view.getByRole("button", { name: L.stop }).count(), 0);
    });

    await t.test("a PC without Take Control says why", async () => {
      await view.getByRole("button", { name: L.next }).click();
      await page.getByRole("dialog", { name: L.screen("student002") }).waitFor();
      assert.equal(await view.getByRole("button", { name: L.take }).isDisabled(), true);
      await view.locator(".tip-wrap").hover();
      const tip = page.getByRole("tooltip");
      await tip.waitFor();
      assert.equal((await tip.textContent()).trim(), L.notHere);
      await page.keyboard.press("Escape");
    });

    await context.close();
    assert.equal(await others.stop(), 0, others.log());
  });
}
