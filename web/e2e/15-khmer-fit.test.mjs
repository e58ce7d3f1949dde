import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { RealHub, SIM_AGENT_BINARY } from "./realHub.mjs";
import { RawConsole, closeAll, eventually, launchBrowser, pageUrl, pcsOnline, screenshot } from "./support.mjs";
import { signedPackage } from "./updates.mjs";

// The longest Khmer button and tile texts, in the smallest window the desktop
// application allows (1280 × 600) and with the smallest tiles: each must fit
// its control, wrapped if need be, never cut or spilling out.
const WINDOW = { width: 1280, height: 600 };
const RUNNING = 11;

const KM = {
  name: "ឈ្មោះ", pin: "លេខសម្ងាត់", logIn: "ចូល", online: `អនឡាញ ${RUNNING}`, more: "ច្រើនទៀត", cancel: "បោះបង់",
  lock: "ចាក់សោ", unlock: "ដោះសោ", locked: "បានចាក់សោ",
  power: [
    {
      op: "restart", item: "ចាប់ផ្ដើមឡើងវិញ…", verb: `ចាប់ផ្ដើមកុំព្យូទ័រ ${RUNNING} គ្រឿងឡើងវិញ`,
      counting: `កុំព្យូទ័រ ${RUNNING} គ្រឿង នឹងចាប់ផ្ដើមឡើងវិញក្នុង 30 វិនាទីទៀត`, tile: /^ចាប់ផ្ដើមឡើងវិញក្នុង \d+ វិនាទី$/,
    },
    {
      op: "shutdown", item: "បិទកុំព្យូទ័រ…", verb: `បិទកុំព្យូទ័រ ${RUNNING} គ្រឿង`,
      counting: `កុំព្យូទ័រ ${RUNNING} គ្រឿង នឹងបិទក្នុង 30 វិនាទីទៀត`, tile: /^បិទក្នុង \d+ វិនាទី$/,
    },
    {
      op: "log_out", item: "ចាកចេញពីគណនី…", verb: `ចាកចេញពីគណនីលើកុំព្យូទ័រ ${RUNNING} គ្រឿង`,
      counting: `កុំព្យូទ័រ ${RUNNING} គ្រឿង នឹងចាកចេញពីគណនីក្នុង 30 វិនាទីទៀត`, tile: /^ចាកចេញក្នុង \d+ វិនាទី$/,
    },
  ],
  wake: "បើកកុំព្យូទ័រ 1 គ្រឿង", waking: "កំពុងបើកកុំព្យូទ័រ…", wakeSent: "បានផ្ញើសញ្ញាបើកទៅកុំព្យូទ័រ 1 គ្រឿង",
  settings: "ការកំណត់", advanced: /កម្រិតខ្ពស់/, update: `ធ្វើបច្ចុប្បន្នភាពកុំព្យូទ័រ ${RUNNING} គ្រឿង…`,
};

let hub;
let raw;
let browser;
let scratch;
let agentVersions = false;
before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "kiv-web-fit-"));
  const folder = join(scratch, "updates");
  const { publicHex } = signedPackage(folder, "0.1.10");
  hub = await new RealHub({ args: ["--trust-update-key", publicHex, "--updates-dir", folder] }).start();
  raw = await RawConsole.open(hub);
  await raw.setUp({ lab: "Lab 15" });
  // One PC more than run, so one stays offline to be woken.
  await hub.pairAgents({ count: RUNNING + 1 });
  const help = spawnSync(SIM_AGENT_BINARY(), ["--help"], { encoding: "utf8" });
  agentVersions = `${help.stdout}${help.stderr}`.includes("--agent-version");
  const older = agentVersions ? ["--agent-version", "0.1.9"] : [];
  await hub.runAgents({ count: RUNNING, first: 1, args: ["--student-app", ...older] });
  await pcsOnline(raw, RUNNING);
  browser = await launchBrowser();
});
after(async () => {
  await closeAll({ raw, browser, hub });
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// How a control holds its text: the widths the browser lays out, and whether the
// text's own box stays inside the control's (a centred overflow spills both ways).
function measure(el) {
  const range = document.createRange();
  range.selectNodeContents(el);
  const text = range.getBoundingClientRect();
  const box = el.getBoundingClientRect();
  return {
    text: el.textContent,
    scrollWidth: el.scrollWidth,
    clientWidth: el.clientWidth,
    inside: text.left >= box.left - 0.5 && text.right <= box.right + 0.5,
  };
}

// Measures every tile veil the moment it appears, however briefly it stays.
function watchVeils() {
  window.__veils = [];
  const seen = new WeakMap();
  new MutationObserver(() => {
    for (const el of document.querySelectorAll(".tile .veil")) {
      if (seen.get(el) === el.textContent) continue;
      seen.set(el, el.textContent);
      window.__veils.push(window.__measure(el));
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
}

function assertFits(m, what) {
  assert.ok(m.scrollWidth <= m.clientWidth && m.inside, `${what} “${m.text}” does not fit: ${JSON.stringify(m)}`);
}

const tile = (page, id) => page.locator(`.tile[data-device="${id}"]`);
const notice = (page, text) => page.locator(".notice").filter({ hasText: text }).last();

test("the longest Khmer labels fit their buttons and tiles at 1280 × 600", async (t) => {
  const context = await browser.newContext({ viewport: WINDOW });
  // The smallest tiles the slider offers.
  await context.addInitScript(() => localStorage.setItem("kiv-tile-size", "0"));
  const page = await context.newPage();
  await page.goto(pageUrl(hub, "km"));
  await page.getByLabel(KM.name, { exact: true }).fill("Ann");
  await page.getByLabel(KM.pin, { exact: true }).fill("246813");
  await page.getByRole("button", { name: KM.logIn }).click();
  await page.getByRole("button", { name: KM.online }).waitFor();
  assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]), [WINDOW.width, WINDOW.height]);
  await page.evaluate(`window.__measure = ${measure}`);
  await page.evaluate(watchVeils);
  const bar = page.getByRole("group", { name: /./ }).filter({ has: page.getByRole("button", { name: KM.more }) });
  const veils = () => page.evaluate(() => window.__veils);

  await t.test("the action bar and each of its buttons", async () => {
    await bar.waitFor();
    assertFits(await bar.evaluate(measure), "the action bar");
    for (const button of await bar.getByRole("button").all()) {
      if (await button.isVisible()) assertFits(await button.evaluate(measure), "a bar button");
    }
  });

  await t.test("Lock: the tiles' locked text", async () => {
    await bar.getByRole("button", { name: KM.lock, exact: true }).click();
    await tile(page, "pc-001").locator(".lock-veil").getByText(KM.locked).waitFor();
    const locked = (await veils()).filter((m) => m.text === KM.locked);
    assert.ok(locked.length >= RUNNING, JSON.stringify(await veils()));
    for (const m of locked) assertFits(m, "tile.picture.locked");
    await screenshot(page, "15-fit-locked-km");
    await bar.getByRole("button", { name: KM.unlock, exact: true }).click();
    await eventually(async () => (await page.locator(".lock-veil").count()) === 0, "the tiles unlocked");
  });

  for (const p of KM.power) {
    await t.test(`${p.op}: the dialog's button and the tiles' countdown`, async () => {
      await bar.getByRole("button", { name: KM.more }).click();
      await page.getByRole("menuitem", { name: p.item }).click();
      const confirm = page.getByRole("alertdialog");
      const verb = confirm.getByRole("button", { name: p.verb, exact: true });
      await verb.waitFor();
      assertFits(await verb.evaluate(measure), `power.${p.op}.verb`);
      await screenshot(page, `15-fit-${p.op}-confirm-km`);
      await verb.click();
      const counting = notice(page, p.counting);
      await counting.waitFor();
      await eventually(async () => (await veils()).filter((m) => p.tile.test(m.text)).length >= RUNNING, `${p.op} countdowns on every tile`);
      for (const m of (await veils()).filter((v) => p.tile.test(v.text))) assertFits(m, `tile.power.${p.op}`);
      await screenshot(page, `15-fit-${p.op}-tiles-km`);
      await counting.getByRole("button", { name: KM.cancel }).click();
      await eventually(async () => (await page.locator(".busy-veil").count()) === 0, "the countdowns gone", 20_000);
    });
  }

  await t.test("Turn On: the offline tile's busy text", async () => {
    await bar.getByRole("button", { name: KM.more }).click();
    await page.getByRole("menuitem", { name: KM.wake }).click();
    await notice(page, KM.wakeSent).waitFor();
    const waking = (await veils()).filter((m) => m.text === KM.waking);
    assert.ok(waking.length >= 1, JSON.stringify(await veils()));
    for (const m of waking) assertFits(m, "progress.wake");
  });

  await t.test("Settings: the update button", async (st) => {
    if (!agentVersions) {
      st.skip("kiv-sim-agent has no --agent-version, so no PC runs an older version");
      return;
    }
    await page.getByRole("button", { name: KM.settings }).click();
    await page.getByRole("button", { name: KM.advanced }).click();
    const update = page.getByRole("button", { name: KM.update, exact: true });
    await update.waitFor({ timeout: 20_000 });
    await update.scrollIntoViewIfNeeded();
    assertFits(await update.evaluate(measure), "settings.pcs.updateButton");
    await screenshot(page, "15-fit-update-km");
  });

  await context.close();
});
