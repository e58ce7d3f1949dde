import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { RealHub } from "./realHub.mjs";
import { RawConsole, closeAll, eventually, pageUrl, screenshot, startLab } from "./support.mjs";

// A hub without the development code: PCs join only through Add PCs.
let hub;
let browser;
let raw;
const groups = {}; // running PCs by id
before(async () => {
  ({ hub, raw, browser } = await startLab({ lab: "Lab 10" }, { devCode: false }));
});
after(() => closeAll({ raw, browser, hub }));

const LANGUAGES = [
  {
    lang: "en", pc: 1, name: "Name", pin: "PIN", logIn: "Log In",
    addPcs: "Add PCs", closed: "Pairing is closed.", open: "Open for 10 Minutes", intro: "Type this code on each student PC.",
    codeLabel: (code) => `Pairing code ${[...code].join(" ")}`, expires: "Expires in 10:00",
    wrongTry: /^Expires in \d+:\d\d · 1 wrong try \(closes at 5\)$/, waiting: "1 waiting", approve: (h) => `Approve ${h}`,
    close: "Close Pairing", done: "Done", menu: (n) => `Actions for ${n}`, getInfo: "Get Info", status: "Online",
    rename: "Rename…", renameTitle: "Rename PC", cancel: "Cancel", remove: "Remove from Lab…",
    removeTitle: "Remove 1 PC from the lab?", removeCta: "Remove 1 PC",
  },
  {
    lang: null, pc: 2, name: "ឈ្មោះ", pin: "លេខសម្ងាត់", logIn: "ចូល",
    addPcs: "បន្ថែមកុំព្យូទ័រ", closed: "ការភ្ជាប់បានបិទ។", open: "បើក 10 នាទី", intro: "វាយលេខកូដនេះលើកុំព្យូទ័រសិស្សនីមួយៗ។",
    codeLabel: (code) => `លេខកូដភ្ជាប់ ${[...code].join(" ")}`, expires: "ផុតកំណត់ក្នុង 10:00",
    wrongTry: /^ផុតកំណត់ក្នុង \d+:\d\d · ខុស 1 ដង \(បិទពេលខុស 5 ដង\)$/, waiting: "កំពុងរង់ចាំ 1 គ្រឿង", approve: (h) => `អនុម័ត ${h}`,
    close: "បិទការភ្ជាប់", done: "រួចរាល់", menu: (n) => `សកម្មភាពសម្រាប់ ${n}`, getInfo: "មើលព័ត៌មាន", status: "អនឡាញ",
    rename: "ប្ដូរឈ្មោះ…", renameTitle: "ប្ដូរឈ្មោះកុំព្យូទ័រ", cancel: "បោះបង់", remove: "ដកចេញពីបន្ទប់…",
    removeTitle: "ដកកុំព្យូទ័រ 1 គ្រឿងចេញពីបន្ទប់?", removeCta: "ដកកុំព្យូទ័រ 1 គ្រឿង",
  },
];

const id = (n) => `pc-${String(n).padStart(3, "0")}`;
const host = (n) => `sim-${id(n)}`;
const tile = (page, n) => page.locator(`.tile[data-device="${id(n)}"]`);
// Any other six digits than the code shown.
const wrongCode = (code) => String((Number(code) + 1) % 1_000_000).padStart(6, "0");

// Opens the page with the hub's events passing through a relay that can hold back
// pairing events: the page then still lists a PC another admin just declined.
async function openRelayedPage(lang) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const relay = { holdPairing: false, held: [] };
  await page.routeWebSocket(/\/console$/, (ws) => {
    relay.ws = ws;
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      if (relay.holdPairing && typeof m === "string" && JSON.parse(m).type === "pairing") relay.held.push(m);
      else ws.send(m);
    });
  });
  relay.release = () => {
    relay.holdPairing = false;
    for (const m of relay.held.splice(0)) relay.ws?.send(m);
  };
  await page.goto(pageUrl(hub, lang));
  return { context, page, relay };
}

async function logIn(page, L) {
  await page.getByLabel(L.name, { exact: true }).fill("Ann");
  await page.getByLabel(L.pin, { exact: true }).fill("246813");
  await page.getByRole("button", { name: L.logIn }).click();
  await page.getByRole("navigation").waitFor();
}

// `kiv-sim-agent pair` with a wrong code finds the hub's answer not tagged with its code
// and gives up, which the hub counts as a wrong try.
async function wrongTry(code) {
  const run = hub.pairInBackground({ code: wrongCode(code), first: 90, base: "bad" });
  assert.notEqual(await run.exited, 0, run.log());
  assert.equal(run.events((e) => e.event === "pair_failed").length, 1, run.log());
}

for (const L of LANGUAGES) {
  const tag = L.lang ?? "km";
  test(`Add PCs and the PC menu (${tag})`, async (t) => {
    const { page, context } = await openRelayedPage(L.lang);
    await logIn(page, L);
    const dialog = page.getByRole("dialog", { name: L.addPcs });

    await t.test("pairing opens for 10 minutes with the code in six boxes", async () => {
      await page.getByRole("button", { name: L.addPcs }).click();
      await dialog.getByText(L.closed).waitFor();
      await screenshot(page, `add-pcs-closed-${tag}`);
      // Every text the countdown shows, from its first.
      await page.evaluate(() => {
        const seen = (window.timerTexts = []);
        new MutationObserver(() => {
          const text = document.querySelector("[role='timer']")?.textContent;
          if (text && text !== seen[seen.length - 1]) seen.push(text);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await dialog.getByRole("button", { name: L.open }).click();
      await dialog.getByText(L.intro).waitFor();
      const code = (await dialog.locator(".pairing-code .box").allTextContents()).join("");
      assert.match(code, /^\d{6}$/);
      await dialog.getByRole("group", { name: L.codeLabel(code), exact: true }).waitFor();
      assert.equal(await page.evaluate(() => window.timerTexts[0]), L.expires);
      assert.equal(await dialog.locator("code").textContent(), `sudo kiv-agentd pair ${code}`);

      await wrongTry(code);
      await dialog.locator(".pairing-timer", { hasText: L.wrongTry }).waitFor();
      // It counts down by itself, a second at a time.
      await eventually(() => page.evaluate((first) => window.timerTexts.length > 1 && window.timerTexts[1] !== first, L.expires), "the countdown's next second");
      assert.match(await page.evaluate(() => window.timerTexts[1]), /[^\d]9:5\d$/);

      const pairing = hub.pairInBackground({ code, first: L.pc });
      await dialog.getByText(host(L.pc), { exact: true }).waitFor();
      await dialog.getByText(L.waiting, { exact: true }).waitFor();
      // The sidebar behind the dialog counts the waiting PC.
      await page.locator(".sidebar .nav-badge", { hasText: /^1$/ }).waitFor();
      await screenshot(page, `add-pcs-open-${tag}`);
      await dialog.getByRole("button", { name: L.approve(host(L.pc)) }).click();
      assert.equal(await pairing.exited, 0, pairing.log());
      await dialog.getByRole("button", { name: L.approve(host(L.pc)) }).waitFor({ state: "detached" });

      await dialog.getByRole("button", { name: L.close }).click();
      await dialog.getByText(L.closed).waitFor();
      await dialog.getByRole("button", { name: L.done }).click();
      await dialog.waitFor({ state: "detached" });
      groups[L.pc] = await hub.runAgents({ first: L.pc });
      await tile(page, L.pc).locator(".dot.online").waitFor();
    });

    await t.test("the PC menu, Get Info, Rename and the removal confirmation", async () => {
      await tile(page, L.pc).click({ button: "right" });
      const menu = page.getByRole("menu", { name: L.menu(host(L.pc)) });
      await menu.waitFor();
      await screenshot(page, `pc-menu-${tag}`);
      await menu.getByRole("menuitem", { name: L.getInfo }).click();
      const info = page.getByRole("dialog").filter({ has: page.locator(".info-rows") });
      await info.locator("dd", { hasText: new RegExp(`^${L.status}$`) }).waitFor();
      await info.locator("dd", { hasText: new RegExp(`^${id(L.pc)}$`) }).waitFor();
      await screenshot(page, `pc-info-${tag}`);
      await info.getByRole("button", { name: L.rename }).click();
      const rename = page.getByRole("dialog", { name: L.renameTitle });
      await rename.waitFor();
      await screenshot(page, `pc-rename-${tag}`);
      await rename.getByRole("button", { name: L.cancel }).click();
      await rename.waitFor({ state: "detached" });
      await info.getByRole("button", { name: L.remove }).click();
      const confirm = page.getByRole("alertdialog", { name: L.removeTitle });
      await confirm.getByRole("button", { name: L.removeCta }).waitFor();
      await screenshot(page, `pc-remove-${tag}`);
      await confirm.getByRole("button", { name: L.cancel }).click();
      await confirm.waitFor({ state: "detached" });
      await info.getByRole("button", { name: L.done }).click();
      await info.waitFor({ state: "detached" });
      assert.equal(await page.locator(".tile").count(), L.pc);
    });

    await context.close();
  });
}

test("the PC menu and Add PCs, once", async (t) => {
  const L = LANGUAGES[0];
  const { page, relay } = await openRelayedPage("en");
  await logIn(page, L);
  await tile(page, 2).locator(".dot.online").waitFor();
  const summary = page.locator(".lab-title p");
  // Lines of the removed PC connecting again after its reject; checked again at the end of the file.
  let removedAt = null;
  const connectedAfter = (rejected) =>
    groups[2].events((e) => e.pc === id(2) && e.t_us > rejected.t_us && (e.event === "connected" || e.event === "hello_sent"));

  await t.test("a right click outside the selection selects that PC alone; inside, it keeps the selection", async () => {
    await tile(page, 1).click();
    await summary.getByText(/· 1 selected$/).waitFor();
    await tile(page, 2).click({ button: "right" });
    await page.getByRole("menu", { name: `Actions for ${host(2)}` }).waitFor();
    assert.deepEqual(await page.locator(".tile[aria-pressed='true']").evaluateAll((els) => els.map((e) => e.dataset.device)), [id(2)]);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await tile(page, 1).click();
    await summary.getByText(/· 2 selected$/).waitFor();
    await tile(page, 1).click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Actions for 2 PCs" });
    await menu.getByRole("menuitem", { name: "Remove 2 PCs from Lab…" }).waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await summary.getByText(/· 2 selected$/).waitFor();
    await page.keyboard.press("Escape");
    await summary.getByText(/online$/).waitFor();
  });

  await t.test("the menu key opens the menu of the focused tile", async () => {
    await tile(page, 2).focus();
    await page.keyboard.press("ContextMenu");
    await page.getByRole("menu", { name: `Actions for ${host(2)}` }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.equal(await tile(page, 2).evaluate((el) => el === document.activeElement), true);
  });

  const renameTo = async (n, text) => {
    await tile(page, n).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename…" }).click();
    const dialog = page.getByRole("dialog", { name: "Rename PC" });
    const field = dialog.getByLabel("Name");
    await field.waitFor();
    const started = await field.inputValue();
    await field.fill(text);
    await dialog.getByRole("button", { name: "Save" }).click();
    return { dialog, started };
  };

  await t.test("Rename: the suggested name, a name already taken, and back to the hostname", async () => {
    const first = await renameTo(1, "PC1");
    assert.equal(first.started, "PC1");
    await page.locator(".notices").getByText("Named PC1").waitFor();
    await first.dialog.waitFor({ state: "detached" });
    await tile(page, 1).locator(".tile-title", { hasText: "PC1" }).waitFor();

    const taken = await renameTo(2, "PC1");
    const error = taken.dialog.getByRole("alert");
    await error.getByText("Another PC already has this name.").waitFor();
    assert.equal(await taken.dialog.getByLabel("Name").getAttribute("aria-describedby"), await error.getAttribute("id"));
    await taken.dialog.getByRole("button", { name: "Cancel" }).click();
    await taken.dialog.waitFor({ state: "detached" });

    const cleared = await renameTo(1, "");
    assert.equal(cleared.started, "PC1");
    await page.locator(".notices").getByText(`Shown as ${host(1)} again`).waitFor();
    await tile(page, 1).locator(".tile-title", { hasText: "student001" }).waitFor();
  });

  await t.test("approving a PC another admin declined a moment before gives Not done", async () => {
    await page.getByRole("button", { name: "Add PCs" }).click();
    const dialog = page.getByRole("dialog", { name: "Add PCs" });
    await dialog.getByRole("button", { name: "Open for 10 Minutes" }).click();
    await dialog.getByRole("timer").waitFor();
    const code = (await dialog.locator(".pairing-code .box").allTextContents()).join("");
    const pairing = hub.pairInBackground({ code, first: 3 });
    const approve = dialog.getByRole("button", { name: `Approve ${host(3)}` });
    await approve.waitFor();
    const waiting = await raw.next((e) => e.type === "pairing" && e.pairing.waiting.some((w) => w.hostname === host(3)));
    relay.holdPairing = true;
    const declined = await raw.ask("reject_pairing", { pairing_id: waiting.pairing.waiting.find((w) => w.hostname === host(3)).id });
    assert.equal(declined.ok, true, declined.error);
    await approve.click();
    const note = page.locator(".notice", { hasText: "Not done" });
    await note.getByText("That PC is no longer waiting.").waitFor();
    assert.notEqual(await pairing.exited, 0);
    assert.match(pairing.log(), /A lab admin declined this PC\./);
    relay.release();
    await dialog.getByRole("button", { name: "Close Pairing" }).click();
    await dialog.getByText("Pairing is closed.").waitFor();
    await dialog.getByRole("button", { name: "Done" }).click();
  });

  await t.test("Remove from Lab: the tile goes and the PC is turned away for good", async () => {
    await tile(page, 2).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Remove from Lab…" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Remove 1 PC from the lab?" });
    await confirm.getByRole("button", { name: "Remove 1 PC" }).click();
    await page.locator(".notices").getByText("1 PC removed").waitFor();
    await tile(page, 2).waitFor({ state: "detached" });
    const rejected = await eventually(
      () => groups[2].events((e) => e.pc === id(2) && e.event === "reject")[0],
      "the PC's reject",
    );
    assert.equal(rejected.reason, "This PC was removed from the lab.");
    assert.deepEqual(connectedAfter(rejected), []);
    removedAt = rejected;
  });

  await t.test("a hub with the development code is always open and has no Close Pairing", async () => {
    const dev = await new RealHub().start();
    try {
      const devRaw = await RawConsole.open(dev);
      await devRaw.setUp({ lab: "Dev" });
      devRaw.close();
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      const devPage = await context.newPage();
      await devPage.goto(pageUrl(dev, "en"));
      await logIn(devPage, L);
      await devPage.getByRole("button", { name: "Add PCs" }).click();
      const dialog = devPage.getByRole("dialog", { name: "Add PCs" });
      await dialog.getByRole("group", { name: "Pairing code 2 4 6 8 0 2" }).waitFor();
      assert.equal(await dialog.getByRole("timer").textContent(), "Development code: always open");
      assert.equal(await dialog.getByRole("button", { name: "Close Pairing" }).count(), 0);
      await context.close();
    } finally {
      await dev.dispose();
    }
  });

  await t.test("with the hub stopped, the menu still opens and only Get Info can be chosen", async () => {
    assert.ok(removedAt, "the removal ran");
    assert.deepEqual(connectedAfter(removedAt), []);
    await hub.stop();
    await page.getByText(/^Can't reach the lab at /).waitFor();
    await tile(page, 1).click({ button: "right" });
    const menu = page.getByRole("menu", { name: `Actions for ${host(1)}` });
    await menu.waitFor();
    const enabled = await menu.getByRole("menuitem").evaluateAll((items) =>
      items.filter((i) => i.getAttribute("aria-disabled") !== "true").map((i) => i.textContent));
    assert.deepEqual(enabled, ["Get Info"]);
    await page.keyboard.press("Escape");
  });
});
