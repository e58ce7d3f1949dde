import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, eventually, openPage, pageUrl, screenshot, startLab } from "./support.mjs";

let hub;
let browser;
let raw;
before(async () => {
  ({ hub, raw, browser } = await startLab({ lab: "Lab 7" }));
  await hub.pairAgents({ count: 3 });
});
after(() => closeAll({ raw, browser, hub }));

// The failing PC answers differently per language: English waits for the
// hub's deadline once, Khmer gets a reason the dictionary translates.
const LANGUAGES = [
  {
    lang: "en", name: "Name", pin: "PIN", logIn: "Log In", online: (n) => `Online ${n}`,
    lock: "Lock", unlock: "Unlock", locking: "Locking…", lockedVeil: "Locked",
    locked2: "2 PCs locked", unlocked2: "2 PCs unlocked",
    lockOptions: "Other ways to lock", lockWithMessage: "Lock with Message…", lockField: "Lock screen text",
    open: "Open", openCta: "Open", websiteField: "Website address",
    internet: "Internet and websites", block: "Block Websites…", sitesField: "Websites", blockCta: "Block",
    notSites: "Not website names: localhost", blocked1: "1 website blocked", allowAll: "Allow All Websites",
    more: "More", restart: "Restart…", restartQ: "Restart 2 PCs?", restartCta: "Restart 2 PCs",
    counting: "2 PCs restart in 30 seconds", countdown: /Restarts in \d+ s/, cancel: "Cancel",
    failAck: "never", some: "1 of 2 PCs locked", reasonLine: "1 PC: PC did not answer", reason: "PC did not answer",
    didntLock: "Didn't lock", retry: "Try Again",
    wake: "Turn On 1 PC", wakeSent: "Wake-up sent to 1 PC",
    presenting: (by) => `${by} is presenting`, stopPresenting: "Stop Presenting",
    present: "Present your screen", fullScreen: /Full Screen/, unavailable: "Presenting needs the Talvek Kiv app on Windows or Mac.",
  },
  {
    lang: null, name: "ឈ្មោះ", pin: "លេខសម្ងាត់", logIn: "ចូល", online: (n) => `អនឡាញ ${n}`,
    lock: "ចាក់សោ", unlock: "ដោះសោ", locking: "កំពុងចាក់សោ…", lockedVeil: "បានចាក់សោ",
    locked2: "កុំព្យូទ័រ 2 គ្រឿង បានចាក់សោ", unlocked2: "កុំព្យូទ័រ 2 គ្រឿង បានដោះសោ",
    lockOptions: "វិធីចាក់សោផ្សេងទៀត", lockWithMessage: "ចាក់សោជាមួយសារ…", lockField: "អត្ថបទលើអេក្រង់ចាក់សោ",
    open: "បើកគេហទំព័រ", openCta: "បើក", websiteField: "អាសយដ្ឋានគេហទំព័រ",
    internet: "អ៊ីនធឺណិត និងគេហទំព័រ", block: "បិទគេហទំព័រ…", sitesField: "គេហទំព័រ", blockCta: "ទប់ស្កាត់",
    notSites: "មិនមែនជាឈ្មោះគេហទំព័រ៖ localhost", blocked1: "បានបិទគេហទំព័រ 1", allowAll: "អនុញ្ញាតគេហទំព័រទាំងអស់",
    more: "ច្រើនទៀត", restart: "ចាប់ផ្ដើមឡើងវិញ…", restartQ: "ចាប់ផ្ដើមកុំព្យូទ័រ 2 គ្រឿងឡើងវិញ?",
    restartCta: "ចាប់ផ្ដើមកុំព្យូទ័រ 2 គ្រឿងឡើងវិញ",
    counting: "កុំព្យូទ័រ 2 គ្រឿង នឹងចាប់ផ្ដើមឡើងវិញក្នុង 30 វិនាទីទៀត", countdown: /ចាប់ផ្ដើមឡើងវិញក្នុង \d+ វិនាទី/, cancel: "បោះបង់",
    failAck: "fail:PC is offline", some: "1 ក្នុងចំណោម កុំព្យូទ័រ 2 គ្រឿង បានចាក់សោ",
    reasonLine: "កុំព្យូទ័រ 1 គ្រឿង៖ កុំព្យូទ័រក្រៅបណ្ដាញ", reason: "កុំព្យូទ័រក្រៅបណ្ដាញ",
    didntLock: "មិនបានចាក់សោ", retry: "ព្យាយាមម្ដងទៀត",
    wake: "បើកកុំព្យូទ័រ 1 គ្រឿង", wakeSent: "បានផ្ញើសញ្ញាបើកទៅកុំព្យូទ័រ 1 គ្រឿង",
    presenting: (by) => `${by} កំពុងបង្ហាញ`, stopPresenting: "បញ្ឈប់ការបង្ហាញ",
    present: "បង្ហាញអេក្រង់របស់អ្នក", fullScreen: /ពេញអេក្រង់/, unavailable: "ការបង្ហាញត្រូវការកម្មវិធី Talvek Kiv លើ Windows ឬ Mac។",
  },
];

const tile = (page, id) => page.locator(`.tile[data-device="${id}"]`);
const notice = (page, text) => page.locator(".notice").filter({ hasText: text }).last();
// The commands each PC of a group received, as the events file tells.
const received = (group, action) =>
  group.events((e) => e.event === "received" && e.type === "command" && (!action || e.action === action));
const pcsOf = (events) => events.map((e) => e.pc).sort();

async function logInAs(page, L) {
  await page.getByLabel(L.name, { exact: true }).fill("Ann");
  await page.getByLabel(L.pin, { exact: true }).fill("246813");
  await page.getByRole("button", { name: L.logIn }).click();
}

// Records every busy text a tile shows, however briefly.
function recordBusyTexts() {
  window.__busy = [];
  new MutationObserver(() => {
    for (const el of document.querySelectorAll(".busy-veil")) {
      const tileEl = el.closest(".tile");
      window.__busy.push([tileEl?.getAttribute("data-device"), el.textContent]);
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
}

// Stands in for the desktop application's bridge: present_start always fails with "unavailable".
function installShell() {
  window.__present = [];
  window.kivShell = {
    invoke(command, args) {
      if (command === "present_start") {
        window.__present.push(args);
        return Promise.reject("unavailable");
      }
      if (command === "lab_link") return Promise.resolve({ state: "local" });
      return Promise.reject("no such command");
    },
    setTitle() {},
    setTheme() {},
  };
}

for (const L of LANGUAGES) {
  const tag = L.lang ?? "km";
  test(`action bar (${tag})`, async (t) => {
    const pair = await hub.runAgents({ count: 2, first: 1, args: ["--student-app"] });
    const { page, context } = await openPage(browser, hub, L.lang);
    await logInAs(page, L);
    await page.getByRole("button", { name: L.online(2) }).waitFor();
    const bar = page.getByRole("group", { name: /./ }).filter({ has: page.getByRole("button", { name: L.more }) });

    await t.test("Lock shows the busy text, locks both PCs, and L unlocks them", async () => {
      await page.evaluate(recordBusyTexts);
      await bar.getByRole("button", { name: L.lock, exact: true }).click();
      await notice(page, L.locked2).waitFor();
      for (const id of ["pc-001", "pc-002"]) await tile(page, id).locator(".lock-veil").getByText(L.lockedVeil).waitFor();
      const busy = await page.evaluate(() => window.__busy);
      for (const id of ["pc-001", "pc-002"]) assert.ok(busy.some(([d, text]) => d === id && text === L.locking), `${id}: ${JSON.stringify(busy)}`);
      await eventually(() => received(pair, "lock").length === 2, "the lock on both PCs");
      assert.deepEqual(pcsOf(received(pair, "lock")), ["pc-001", "pc-002"]);

      const unlock = bar.getByRole("button", { name: L.unlock, exact: true });
      await unlock.waitFor();
      await page.keyboard.press("l");
      await notice(page, L.unlocked2).waitFor();
      await bar.getByRole("button", { name: L.lock, exact: true }).waitFor();
      await eventually(() => received(pair, "unlock").length === 2, "the unlock on both PCs");
      assert.deepEqual(pcsOf(received(pair, "unlock")), ["pc-001", "pc-002"]);
    });

    await t.test("Lock with Message reaches both PCs with its text", async () => {
      await bar.getByRole("button", { name: L.lockOptions }).click();
      await page.getByRole("menuitem", { name: L.lockWithMessage }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel(L.lockField).fill("  Eyes on the board.  ");
      await dialog.getByRole("button", { name: L.lock, exact: true }).click();
      await eventually(() => received(pair, "lock").filter((e) => e.message === "Eyes on the board.").length === 2, "the lock message on both PCs");
      assert.deepEqual(received(pair, "lock").filter((e) => e.message === "Eyes on the board.").map((e) => e.blank), [false, false]);
      await bar.getByRole("button", { name: L.unlock, exact: true }).click();
      await bar.getByRole("button", { name: L.lock, exact: true }).waitFor();
    });

    await t.test("Open Website sends the address with its scheme", async () => {
      await bar.getByRole("button", { name: L.open, exact: true }).click();
      const field = page.getByLabel(L.websiteField);
      assert.equal(await field.inputValue(), "https://");
      await field.fill("example.com");
      await page.getByRole("dialog").getByRole("button", { name: L.openCta, exact: true }).click();
      await eventually(() => received(pair, "open_url").length === 2, "open_url on both PCs");
      assert.deepEqual(received(pair, "open_url").map((e) => e.url), ["https://example.com", "https://example.com"]);
    });

    await t.test("Block Websites refuses a single name, blocks one site, and Allow All Websites lifts it", async () => {
      await bar.getByRole("button", { name: L.internet }).click();
      await page.getByRole("menuitem", { name: L.block }).click();
      const dialog = page.getByRole("dialog");
      const field = dialog.getByLabel(L.sitesField);
      await field.fill("localhost");
      await dialog.getByRole("button", { name: L.blockCta, exact: true }).click();
      await dialog.getByText(L.notSites).waitFor();
      await field.fill("WWW.Example.com/path\n*.example.com");
      await screenshot(page, `block-websites-${tag}`);
      await dialog.getByRole("button", { name: L.blockCta, exact: true }).click();
      await eventually(() => received(pair, "block_sites").length === 2, "block_sites on both PCs");
      assert.deepEqual(received(pair, "block_sites").map((e) => e.sites), [["example.com"], ["example.com"]]);
      await tile(page, "pc-001").getByText(L.blocked1).waitFor();

      await bar.getByRole("button", { name: L.internet }).click();
      await page.getByRole("menuitem", { name: L.allowAll }).click();
      await eventually(() => received(pair, "allow_sites").length === 2, "the sites allowed again");
      assert.deepEqual(received(pair, "allow_sites").map((e) => e.sites), [[], []]);
      await eventually(async () => (await tile(page, "pc-001").getByText(L.blocked1).count()) === 0, "the tile without blocked sites");
    });

    await t.test("Restart asks first, counts down on the tiles, and Cancel reaches both PCs", async () => {
      await bar.getByRole("button", { name: L.more }).click();
      await page.getByRole("menuitem", { name: L.restart }).click();
      const confirm = page.getByRole("alertdialog", { name: L.restartQ });
      await confirm.waitFor();
      await screenshot(page, `power-confirm-${tag}`);
      await confirm.getByRole("button", { name: L.restartCta }).click();
      const counting = notice(page, L.counting);
      await counting.waitFor();
      await tile(page, "pc-001").getByText(L.countdown).waitFor();
      await screenshot(page, `power-notification-${tag}`);
      await eventually(() => received(pair, "restart").length === 2, "the restart on both PCs");
      assert.deepEqual(received(pair, "restart").map((e) => e.op), ["restart", "restart"]);
      await counting.getByRole("button", { name: L.cancel }).click();
      await eventually(() => received(pair, "cancel_power").length === 2, "cancel_power on both PCs");
      await eventually(async () => (await page.getByText(L.countdown).count()) === 0, "the countdown gone");
    });

    // pc-003 does not lock: it never answers (English) or fails with "PC is offline" (Khmer).
    const failing = await hub.runAgents({ count: 1, first: 3, args: ["--student-app", "--ack", L.failAck] });
    await page.getByRole("button", { name: L.online(3) }).waitFor();

    await t.test("a PC that does not lock gets a mark, and its Try Again goes to that PC only", async () => {
      await tile(page, "pc-001").click();
      await tile(page, "pc-003").click();
      await bar.getByRole("button", { name: L.lock, exact: true }).click();
      const result = notice(page, L.some);
      await result.waitFor({ timeout: 20_000 });
      await result.getByText(L.reasonLine).waitFor();
      const marked = tile(page, "pc-003");
      await marked.getByText(L.didntLock).waitFor();
      await marked.getByText(L.reason, { exact: true }).waitFor();
      await screenshot(page, `bar-result-${tag}`);

      const before = received(pair, "lock").length;
      await marked.getByRole("button", { name: L.retry }).click();
      await eventually(() => received(failing, "lock").length === 2, "the second lock on pc-003");
      assert.equal(received(pair, "lock").length, before);
      await page.keyboard.press("Escape");
    });

    await t.test("with pc-003 stopped, Turn On wakes it", async () => {
      assert.equal(await failing.stop(), 0, failing.log());
      await page.getByRole("button", { name: L.online(2) }).waitFor();
      await page.locator("main.lab").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("Escape");
      await bar.getByRole("button", { name: L.more }).click();
      await page.getByRole("menuitem", { name: L.wake }).click();
      await notice(page, L.wakeSent).waitFor();
    });

    await t.test("another console's presentation shows a banner, and an admin stops it", async () => {
      assert.equal(await bar.getByRole("button", { name: L.present }).count(), 0);
      const asked = await raw.ask("present", { targets: [], mode: "window" });
      assert.equal(asked.ok, true, asked.error);
      const banner = page.getByText(L.presenting("Ann"), { exact: true });
      await banner.waitFor();
      await page.getByRole("button", { name: L.stopPresenting }).click();
      await eventually(async () => (await banner.count()) === 0, "the banner gone");
    });

    await t.test("inside the app, Present hands over the token and targets and shows the refusal", async () => {
      const desktop = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      await desktop.addInitScript(installShell);
      const app = await desktop.newPage();
      await app.goto(pageUrl(hub, L.lang));
      await logInAs(app, L);
      await tile(app, "pc-002").click();
      await app.getByRole("button", { name: L.present }).click();
      await app.getByRole("menuitem", { name: L.fullScreen }).click();
      await app.getByRole("alert").filter({ hasText: L.unavailable }).waitFor();
      const token = await app.evaluate(() => sessionStorage.getItem("kiv-control-session"));
      assert.ok(token);
      assert.deepEqual(await app.evaluate(() => window.__present), [{ token, targets: ["pc-002"], mode: "full_screen" }]);
      await desktop.close();
    });

    // The next run starts from unlocked PCs.
    await raw.command([], { kind: "unlock" });
    await context.close();
    assert.equal(await pair.stop(), 0, pair.log());
  });
}
