import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { RealHub, SIM_AGENT_BINARY } from "./realHub.mjs";
import { RawConsole, SHOTS, closeAll, eventually, openPage, pcsOnline, screenshot, startLab } from "./support.mjs";
import { signedPackage } from "./updates.mjs";

// One lab: the admin "ann", the teacher "bo", and (after the empty-lab case) three PCs.
const PIN = "246813";
const TEACHER_PIN = "135790";
let hub;
let browser;
let raw;
before(async () => {
  ({ hub, raw, browser } = await startLab({ name: "ann", pin: PIN, lab: "Lab 14" }));
  const added = await raw.ask("add_user", { name: "bo", pin: TEACHER_PIN, role: "teacher" });
  assert.equal(added.ok, true, added.error);
});
after(() => closeAll({ raw, browser, hub }));

// `received`: the text frames the page got from the hub, parsed.
function open(lang = "en", target = hub) {
  return openPage(browser, target, lang);
}

async function logIn(page, name = "ann", pin = PIN) {
  const inputs = page.locator("form input");
  await inputs.nth(0).fill(name);
  await inputs.nth(1).fill(pin);
  await inputs.nth(1).press("Enter");
  await page.getByRole("navigation").waitFor();
}


// Latin letters left in a Khmer screen once code, names and keys are set aside.
const KHMER_LATIN = [
  "Talvek Kiv", "Talvek", "Windows", "Linux", "Mac", "IT", "youtube.com", "MB", "Teacher's computer", "Student's computer",
  "Ctrl F", "Ctrl A", "⌘ F", "⌘ A", "Ctrl", "Esc", "Enter", "Space", "https://", "English", "L",
  "Windows Defender Firewall", "Private networks", "Allow access", "Allow", "Applications", "Documents", "CPU",
].sort((a, b) => b.length - a.length);
// `names`: a selector for what holds names people gave (accounts, the lab), also set aside.
async function latinIn(locator, names = "") {
  const text = await locator.evaluate((el, more) => {
    const copy = el.cloneNode(true);
    for (const code of copy.querySelectorAll(`code, pre, .code-head, [lang='en']${more ? `, ${more}` : ""}`)) code.remove();
    return copy.textContent;
  }, names);
  let rest = text;
  for (const token of KHMER_LATIN) rest = rest.split(token).join("");
  return rest.match(/[A-Za-z]+/g) ?? [];
}

async function preview(console) {
  const request_id = `raw-${Math.random().toString(16).slice(2)}`;
  console.ws.send(JSON.stringify({ type: "preview_usage_report", request_id }));
  return (await console.next((e) => e.type === "usage_preview" && e.request_id === request_id, 15_000)).report;
}

test("an empty lab: the Setup Guide, no tour button and no tour card", async () => {
  const { context, page } = await open();
  await logIn(page);
  await page.getByText("No PCs yet").waitFor();
  assert.equal(await page.getByRole("button", { name: "Show Me Around" }).count(), 0);
  await page.getByRole("button", { name: "Setup Guide" }).click();
  await page.getByRole("tab", { name: "Set up your lab", selected: true }).waitFor();
  await page.getByRole("heading", { name: "Install Talvek Kiv on your computer" }).waitFor();
  assert.equal(await page.getByText("New to Talvek Kiv?").count(), 0);
  await context.close();
});

test("settings: this computer, the lab's name, the fingerprint, no update and reports without an endpoint", async () => {
  const { context, page, received } = await open();
  await logIn(page);
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();

  // The lab's name: a leading space keeps Save disabled; a new name goes everywhere.
  const field = page.getByLabel("Lab name");
  const save = page.getByRole("button", { name: "Save" });
  assert.equal(await field.inputValue(), "Lab 14");
  await field.fill(" Lab 14");
  assert.equal(await save.isDisabled(), true);
  await field.fill("Lab 14 · <b>B</b>");
  await save.click();
  await page.getByText("Lab name saved").waitFor();
  await eventually(async () => (await page.title()) === "Lab 14 · <b>B</b> – Talvek Kiv", "the window title");
  await raw.next((e) => e.type === "lab" && e.name === "Lab 14 · <b>B</b>");

  // Appearance and the hand chime are this computer's, in local storage.
  await page.getByRole("radio", { name: "Dark" }).click();
  const look = await page.evaluate(() => ({
    dark: document.documentElement.classList.contains("dark"),
    scheme: document.documentElement.style.colorScheme,
    stored: localStorage.getItem("kiv-theme"),
  }));
  assert.deepEqual(look, { dark: true, scheme: "dark", stored: "dark" });
  const chime = page.getByRole("switch", { name: "Sound when a hand goes up" });
  assert.equal(await chime.getAttribute("aria-checked"), "true");
  await chime.click();
  assert.equal(await page.evaluate(() => localStorage.getItem("kiv-hand-sound")), "false");

  // Advanced: the fingerprint of the welcome, no update package, and the reports of a hub without an endpoint.
  await page.getByRole("button", { name: /Advanced/ }).click();
  const welcome = raw.events.find((e) => e.type === "welcome");
  assert.equal(await page.locator("code.fingerprint").textContent(), welcome.lab_fingerprint);
  await page.getByText("None", { exact: true }).waitFor();
  assert.match(await page.locator(".folder-hint").textContent(), /^Put Talvek-signed packages in \/\S+$/);
  await page.getByText("This copy of Talvek Kiv doesn't send reports.").waitFor();
  assert.equal(await page.getByText("Not done", { exact: true }).count(), 0);

  // Reports start on: off, then on again, each after the hub's answer.
  const reports = page.getByRole("switch", { name: "Send usage reports to Talvek" });
  assert.equal(await reports.getAttribute("aria-checked"), "true");
  await reports.click();
  await page.getByText("Usage reports off").waitFor();
  await eventually(async () => (await reports.getAttribute("aria-checked")) === "false", "the switch off");
  await page.getByText("This copy of Talvek Kiv doesn't send reports.").waitFor();
  await reports.click();
  await page.getByText("Usage reports on").waitFor();
  await eventually(async () => (await reports.getAttribute("aria-checked")) === "true", "the switch on");

  // The preview is the hub's text, verbatim.
  await page.getByRole("button", { name: "See What's Sent…" }).click();
  const dialog = page.getByRole("dialog", { name: "What Talvek Gets" });
  await dialog.waitFor();
  const shown = await dialog.locator("pre").textContent();
  const answer = received.find((e) => e.type === "usage_preview");
  assert.equal(shown, answer.report);
  // The hub's own preview differs only in when it was made.
  const made = (text) => text.replace(/"made_at": \d+/, '"made_at": 0');
  assert.equal(made(shown), made(await preview(raw)));
  assert.match(shown, /"lab_name": "Lab 14 · <b>B<\/b>"/);
  await screenshot(page, "14-usage-preview-en");
  await dialog.getByRole("button", { name: "Done" }).click();
  await page.getByRole("radio", { name: "System" }).click();
  await screenshot(page, "14-settings-admin-en");

  // The language picker switches the whole page.
  await page.getByRole("button", { name: "ខ្មែរ" }).click();
  await page.getByRole("heading", { name: "ការកំណត់", level: 1 }).waitFor();
  await page.getByText("ច្បាប់ចម្លង Talvek Kiv នេះ មិនផ្ញើរបាយការណ៍ទេ។").waitFor();
  assert.deepEqual(await latinIn(page.locator(".settings-page"), ".account-row-name, .avatar"), []);
  await screenshot(page, "14-settings-admin-km");
  await context.close();
});

test("settings: a teacher sees this computer, the lab's name and the fingerprint only", async () => {
  for (const lang of ["en", "km"]) {
    const { context, page } = await open(lang);
    await logIn(page, "bo", TEACHER_PIN);
    await page.getByRole("button", { name: lang === "en" ? "Settings" : "ការកំណត់" }).click();
    await page.getByText(lang === "en" ? "Only lab admins can rename the lab." : "មានតែអ្នកគ្រប់គ្រងបន្ទប់ ទើបប្ដូរឈ្មោះបន្ទប់បាន។").waitFor();
    assert.equal(await page.locator(".lab-name-form").count(), 0);
    await page.getByRole("button", { name: lang === "en" ? /Advanced/ : /កម្រិតខ្ពស់/ }).click();
    await page.locator("code.fingerprint").waitFor();
    for (const absent of lang === "en" ? ["Teachers and PINs", "Student PCs", "Usage Reports"] : ["គ្រូ និងលេខសម្ងាត់", "របាយការណ៍ការប្រើប្រាស់"]) {
      assert.equal(await page.getByRole("heading", { name: absent }).count(), 0, absent);
    }
    await screenshot(page, `14-settings-teacher-${lang}`);
    await context.close();
  }
});

test("help: both tabs and every picture in both languages; Step by step lands on Add PCs", async () => {
  await hub.pairAgents({ count: 3 });
  await hub.runAgents({ count: 3, args: ["--student-app"] });
  await pcsOnline(raw, 3);
  for (const lang of ["en", "km"]) {
    const { context, page } = await open(lang);
    await logIn(page);
    await page.getByRole("button", { name: lang === "en" ? "Help" : "ជំនួយ", exact: true }).click();
    const tabs = page.getByRole("tablist", { name: lang === "en" ? "Set up your lab" : "រៀបចំបន្ទប់របស់អ្នក" });
    await tabs.waitFor();
    if (lang === "km") {
      assert.deepEqual(await latinIn(page.locator(".help-page")), []);
      const first = page.locator(".help-page > .banner").first();
      assert.equal(await first.textContent(), "សេចក្ដីព្រាងភាសាខ្មែរ៖ ពាក្យខ្លះអាចនឹងកែប្រែ បន្ទាប់ពីការពិនិត្យ។");
    } else {
      assert.equal(await page.locator(".help-page > .banner").count(), 0);
    }
    const pictures = async () => page.locator(".guide img[data-shot]").evaluateAll((imgs) =>
      Promise.all(imgs.map((img) => img.decode().then(() => img.naturalWidth, () => 0))));
    const setupWidths = await pictures();
    assert.equal(setupWidths.length, 6);
    assert.ok(setupWidths.every((w) => w > 0), `set-up pictures: ${setupWidths}`);
    await screenshot(page, `14-help-setup-${lang}`);
    const lock = page.locator("#check .lock-preview");
    await lock.scrollIntoViewIfNeeded();
    await lock.screenshot({ path: join(SHOTS, `14-help-lock-preview-${lang}.png`) });
    await tabs.getByRole("tab").nth(1).click();
    await page.locator("#bar").waitFor();
    const teachWidths = await pictures();
    assert.equal(teachWidths.length, 2);
    assert.ok(teachWidths.every((w) => w > 0), `teaching pictures: ${teachWidths}`);
    if (lang === "km") assert.deepEqual(await latinIn(page.locator(".help-page")), []);
    await screenshot(page, `14-help-teaching-${lang}`);
    await context.close();
  }

  const { context, page } = await open();
  await logIn(page);
  await page.getByRole("button", { name: /^Add PCs/ }).click();
  await page.getByRole("button", { name: "Step by step" }).click();
  await page.getByRole("tab", { name: "Set up your lab", selected: true }).waitFor();
  const main = page.locator("main");
  await eventually(async () => {
    const [top, mainTop] = await Promise.all([
      page.locator("#add-pcs").evaluate((el) => el.getBoundingClientRect().top),
      main.evaluate((el) => el.getBoundingClientRect().top),
    ]);
    return Math.abs(top - mainTop) < 40;
  }, "the Add PCs step at the top");
  assert.ok(await main.evaluate((el) => el.scrollTop) > 0);
  await page.getByRole("tab", { name: "Teaching" }).click();
  await eventually(async () => (await main.evaluate((el) => el.scrollTop)) === 0, "the Teaching tab at its top");
  await context.close();
});

test("the tour: 12 stops with Send Files, 11 without; Next, Back, Esc and Skip Tour", async () => {
  for (const lang of ["en", "km"]) {
    const { context, page } = await open(lang);
    await logIn(page);
    const start = lang === "en" ? "Show Me Around" : "ណែនាំខ្ញុំ";
    await page.getByRole("button", { name: start }).click();
    const pop = page.locator(".tour-popover");
    await pop.waitFor();
    const total = (await page.locator('[data-tour="files"]').count()) > 0 ? 12 : 11;
    const of = (n) => (lang === "en" ? `${n} of ${total}` : `${n} ក្នុងចំណោម ${total}`);
    assert.equal(await pop.locator(".tour-step").textContent(), of(1));
    assert.equal(await page.getByRole("button", { name: start }).count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), lang === "en" ? "Next" : "បន្ទាប់");
    await screenshot(page, `14-tour-${lang}`);
    if (lang === "km") assert.deepEqual(await latinIn(pop), []);
    if (lang === "en") {
      console.log(`tour: ${total} stops (${total === 12 ? "with" : "without"} Send Files)`);
      await pop.getByRole("button", { name: "Next" }).click();
      assert.equal(await pop.locator(".tour-step").textContent(), of(2));
      await pop.getByRole("button", { name: "Back" }).click();
      assert.equal(await pop.locator(".tour-step").textContent(), of(1));
      await page.keyboard.press("Escape");
      await pop.waitFor({ state: "detached" });
      await page.getByRole("button", { name: start }).click();
      await pop.waitFor();
      await pop.getByRole("button", { name: "Skip Tour" }).click();
      await pop.waitFor({ state: "detached" });
      // From the Help page's card: the lab page comes back and the tour starts there.
      await page.getByRole("button", { name: "Help", exact: true }).click();
      await page.locator(".tour-card").getByRole("button", { name: start }).click();
      await pop.waitFor();
      assert.equal(await page.locator(".chips").count(), 1);
      for (let n = 1; n < total; n++) await pop.getByRole("button", { name: "Next" }).click();
      assert.equal(await pop.locator(".tour-step").textContent(), of(total));
      await pop.getByRole("button", { name: "Done" }).click();
      await pop.waitFor({ state: "detached" });
    }
    await context.close();
  }
});

test("settings: a test-signed update offered to the older of two PCs", async (t) => {
  const help = spawnSync(SIM_AGENT_BINARY(), ["--help"], { encoding: "utf8" });
  if (!`${help.stdout}${help.stderr}`.includes("--agent-version")) {
    t.skip("kiv-sim-agent has no --agent-version yet (signed updates not merged)");
    return;
  }
  const scratch = mkdtempSync(join(tmpdir(), "kiv-web-updates-"));
  const folder = join(scratch, "updates");
  const { publicHex, size } = signedPackage(folder, "0.1.10");
  const updates = new RealHub({ args: ["--trust-update-key", publicHex, "--updates-dir", folder] });
  await updates.start();
  const admin = await RawConsole.open(updates);
  try {
    await admin.setUp({ name: "ann", pin: PIN, lab: "Lab 14 U" });
    admin.ws.send(JSON.stringify({ type: "check_update", request_id: "raw-check" }));
    const first = await admin.next((e) => e.type === "update" && e.request_id === "raw-check", 15_000);
    if (!first.offer) {
      t.skip("this kiv-hub offers no signed update yet (update scanning not merged)");
      return;
    }
    await updates.pairAgents({ count: 2 });
    const older = await updates.runAgents({ count: 1, first: 1, args: ["--agent-version", "0.1.9"] });
    const current = await updates.runAgents({ count: 1, first: 2, args: ["--agent-version", "0.1.10"] });
    await pcsOnline(admin, 2);
    assert.equal(size, 1_234_567);
    const mb = "1.2 MB";
    for (const lang of ["en", "km"]) {
      const { context, page } = await open(lang, updates);
      await logIn(page);
      await page.getByRole("button", { name: lang === "en" ? "Settings" : "ការកំណត់" }).click();
      await page.getByRole("button", { name: lang === "en" ? /Advanced/ : /កម្រិតខ្ពស់/ }).click();
      if (lang === "km") {
        await page.getByText(`ចុះហត្ថលេខាដោយកូនសោសាកល្បង មិនមែនរបស់ Talvek ទេ · ${mb}`).waitFor();
        await screenshot(page, "14-update-offer-km");
        await context.close();
        continue;
      }
      await page.getByText(`Signed with a test key, not Talvek's · ${mb}`).waitFor();
      await page.getByText("1 of 2 online PCs run an older version").waitFor();
      await page.getByRole("button", { name: "Update 1 PC…" }).click();
      const confirm = page.getByRole("alertdialog");
      await confirm.getByText("Update 1 PC to 0.1.10?").waitFor();
      await screenshot(page, "14-update-confirm-en");
      await confirm.getByRole("button", { name: "Update", exact: true }).click();
      // Only the PC with the older agent gets the update.
      await page.getByText("1 PC updating").waitFor({ timeout: 20_000 });
      const updateCommands = (group) => group.events((e) => e.type === "command" && e.action === "update");
      await eventually(() => updateCommands(older).length === 1, "the update command on pc-001");
      assert.equal(updateCommands(current).length, 0);
      await context.close();
    }
  } finally {
    admin.close();
    await updates.dispose();
    rmSync(scratch, { recursive: true, force: true });
  }
});
