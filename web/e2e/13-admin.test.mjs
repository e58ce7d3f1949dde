import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { RealHub } from "./realHub.mjs";
import { RawConsole, closeAll, eventually, openPage, pcsOnline, screenshot, startLab } from "./support.mjs";

// One lab: the admin "ann", teachers whose names share a start ("anna",
// "a_b", "axb"), three PCs, and 120 messages in the audit trail.
const PIN = "246813";
const TEACHER_PIN = "135790";
let hub;
let browser;
let raw;
let agents;
before(async () => {
  ({ hub, raw, browser } = await startLab({ name: "ann", pin: PIN, lab: "Lab 13" }));
  for (const name of ["anna", "a_b", "axb"]) {
    const added = await raw.ask("add_user", { name, pin: TEACHER_PIN, role: "teacher" });
    assert.equal(added.ok, true, `add_user ${name}: ${added.error}`);
  }
  await hub.pairAgents({ count: 3 });
  agents = await hub.runAgents({ count: 3 });
  await pcsOnline(raw, 3);
  // 117 messages from ann (one a formula, one with a comma), one from each teacher.
  for (let i = 0; i < 117; i++) {
    const text = i === 0 ? "=1+1" : i === 1 ? "a, b" : `note ${i}`;
    await raw.command(["pc-001"], { kind: "message", text });
  }
  for (const name of ["anna", "a_b", "axb"]) {
    const teacher = await RawConsole.open(hub);
    await teacher.logIn(name, TEACHER_PIN);
    await teacher.command(["pc-002"], { kind: "message", text: `from ${name}` });
    teacher.close();
  }
  await raw.command(["pc-001", "pc-002", "pc-003"], { kind: "lock", message: null, blank: false });
});
after(() => closeAll({ raw, browser, hub }));

function open(lang = "en", target = hub) {
  return openPage(browser, target, lang, { permissions: ["clipboard-read", "clipboard-write"] });
}

async function logIn(page, name = "ann", pin = PIN, L = { name: "Name", pin: "PIN", logIn: "Log In" }) {
  await page.getByLabel(L.name, { exact: true }).fill(name);
  await page.getByLabel(L.pin, { exact: true }).fill(pin);
  await page.getByRole("button", { name: L.logIn }).click();
  await page.getByRole("navigation").waitFor();
}

// Latin letters left in a Khmer screen once names and allowed tokens are taken out.
const LATIN_ALLOWED = ["Talvek Kiv", "Talvek", "CSV", "https://talvek-kiv.org", "English", "IT"];
async function latinLeft(locator, names = []) {
  let text = await locator.innerText();
  for (const token of [...names, ...LATIN_ALLOWED].sort((a, b) => b.length - a.length)) text = text.split(token).join("");
  return text.match(/[A-Za-z]+/g) ?? [];
}

const cells = (page, column) => page.locator(`.audit-table tbody tr td:nth-child(${column})`).allTextContents();

test("audit log: rows, filters, pages and the CSV export", async () => {
  const { context, page } = await open();
  await logIn(page);
  await page.getByRole("button", { name: "Audit log" }).click();
  await page.getByRole("cell", { name: "Lock", exact: true }).first().waitFor();
  const actions = await cells(page, 3);
  assert.ok(actions.includes("Lock"));
  assert.ok(actions.includes("Message"));
  // Older entries hold the set-up: look for it on the last page.
  await page.getByRole("list", { name: "Pages" }).getByRole("button").last().click();
  await page.getByRole("cell", { name: "Set up lab" }).waitFor();
  assert.match(await page.locator(".audit-paging").textContent(), /–\d+ of \d+/);

  // An action nobody took.
  const action = page.getByLabel("Action");
  await action.selectOption({ label: "Present screen" });
  await page.getByText("No lines match.").waitFor();
  assert.equal(await page.locator(".audit-paging").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Export CSV" }).isDisabled(), true);

  // 120 messages: page 3 shows the last twenty.
  await action.selectOption({ label: "Message" });
  await page.getByText("1–50 of 120").waitFor();
  await page.getByRole("list", { name: "Pages" }).getByRole("button", { name: "3" }).click();
  await page.getByText("101–120 of 120").waitFor();
  assert.equal((await cells(page, 3)).length, 20);
  await screenshot(page, "audit-en");

  // The who filter is a name followed by its role, never a longer name.
  const who = page.getByLabel("Who");
  await who.selectOption("ann");
  await page.getByText("1–50 of 117").waitFor();
  assert.ok((await cells(page, 2)).every((c) => c === "ann (admin)"));
  await who.selectOption("a_b");
  await page.getByText("1–1 of 1").waitFor();
  assert.deepEqual(await cells(page, 2), ["a_b (teacher)"]);
  await who.selectOption("axb");
  await page.getByText("1–1 of 1").waitFor();
  assert.deepEqual(await cells(page, 2), ["axb (teacher)"]);

  // Everyone's messages as a file.
  await who.selectOption({ label: "Everyone" });
  await page.getByText("1–50 of 120").waitFor();
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export CSV" }).click()]);
  assert.match(download.suggestedFilename(), /^lab-audit-\d{4}-\d{2}-\d{2}\.csv$/);
  assert.equal(download.suggestedFilename(), `lab-audit-${new Date().toISOString().slice(0, 10)}.csv`);
  const bytes = readFileSync(await download.path());
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const text = bytes.toString("utf8").slice(1);
  const lines = text.split("\n");
  assert.equal(lines[0], "time,who,action,pcs,sent,ok,details");
  assert.equal(lines.length, 121);
  assert.equal(text.endsWith("\n"), false);
  assert.match(lines[1], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,axb \(teacher\),message,/);
  assert.ok(lines.some((l) => l.endsWith(",'=1+1")), "the formula is neutralised");
  assert.ok(lines.some((l) => l.endsWith(',"a, b"')), "a comma is quoted");
  await context.close();
});

test("a teacher has no audit log", async () => {
  const { context, page } = await open();
  await logIn(page, "axb", TEACHER_PIN);
  await page.getByRole("button", { name: "Settings" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Audit log" }).count(), 0);
  assert.equal(await page.getByText("Manage").count(), 0);
  await context.close();
});

test("room: a teacher's empty room, placing in order, dragging, the keyboard and the steppers", async () => {
  const teacher = await open();
  await logIn(teacher.page, "a_b", TEACHER_PIN);
  await teacher.page.getByRole("radio", { name: "Room" }).click();
  await teacher.page.getByText("This room isn't arranged yet").waitFor();
  await teacher.page.getByRole("button", { name: "Show Grid" }).click();
  await teacher.page.getByRole("radio", { name: "Grid", checked: true }).waitFor();
  await teacher.context.close();

  const khmer = await open(null);
  await logIn(khmer.page, "ann", PIN, { name: "ឈ្មោះ", pin: "លេខសម្ងាត់", logIn: "ចូល" });
  await khmer.page.getByRole("radio", { name: "ប្លង់បន្ទប់" }).click();
  await khmer.page.getByRole("heading", { name: "ដាក់កុំព្យូទ័រលើតុ" }).waitFor();
  await screenshot(khmer.page, "room-start-km");
  assert.deepEqual(await latinLeft(khmer.page.locator(".room-start")), []);
  await khmer.context.close();

  const { context, page } = await open();
  await logIn(page);
  await page.getByRole("radio", { name: "Room" }).click();
  await page.getByText("Arrange the room").waitFor();
  await screenshot(page, "room-start-en");
  await page.getByRole("button", { name: "Place PCs in Order" }).click();
  await page.getByText("3 PCs placed. Drag any that sit elsewhere.").waitFor();
  await page.getByRole("button", { name: "Select row 1" }).click();
  await page.getByText("3 selected").first().waitFor();

  await page.getByRole("button", { name: "Arrange Room" }).click();
  const covers = page.getByRole("button", { name: /^Move / });
  await eventually(async () => (await covers.count()) === 3, "three placed PCs");
  const before = await covers.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
  await covers.nth(0).dragTo(covers.nth(1));
  await eventually(async () => {
    const now = await covers.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
    return now[0] === before[1] && now[1] === before[0] && now[2] === before[2];
  }, "the two PCs swapped");

  await covers.nth(2).dragTo(page.getByRole("region", { name: "Not on a desk (0)" }));
  const offArea = page.getByRole("region", { name: "Not on a desk (1)" });
  await offArea.waitFor();

  // The keyboard alone: pick the chip, then a desk of row 2.
  await offArea.getByRole("button").first().focus();
  await page.keyboard.press("Enter");
  await page.getByText(/: now click a desk\./).waitFor();
  await screenshot(page, "room-arranging-en");
  await page.getByTitle("Empty desk, row 2, seat 1").focus();
  await page.keyboard.press("Enter");
  await page.getByRole("region", { name: "Not on a desk (0)" }).waitFor();

  // Rows: more, then fewer until row 2 is gone with its PC.
  const rows = page.getByRole("group", { name: "Rows" });
  await page.getByRole("button", { name: "More rows" }).click();
  await eventually(async () => (await rows.locator("output").textContent()) === "6", "six rows");
  for (let n = 5; n >= 1; n--) {
    await page.getByRole("button", { name: "Fewer rows" }).click();
    await eventually(async () => (await rows.locator("output").textContent()) === String(n), `${n} rows`);
  }
  assert.equal(await page.getByRole("button", { name: "Fewer rows" }).isDisabled(), true);
  await page.getByRole("region", { name: "Not on a desk (1)" }).waitFor();
  await page.getByRole("button", { name: "More rows" }).click();
  await eventually(async () => (await rows.locator("output").textContent()) === "2", "two rows again");
  await page.getByRole("button", { name: "Done" }).click();
  await page.getByRole("button", { name: "Arrange Room" }).waitFor();
  await context.close();
});

test("about: versions, where the hub runs and the copied details", async () => {
  const { context, page } = await open();
  await logIn(page);
  await page.getByRole("button", { name: "About Talvek Kiv" }).click();
  await page.getByText("Version 0.1.10").waitFor();
  await page.getByText("On this computer").waitFor();
  const seen = raw.events.filter((e) => e.type === "device" && e.device.id === "pc-001").pop();
  const version = seen.device.agent_version || "?";
  await page.getByText(`${version} · 3 PCs`).waitFor();
  await page.getByRole("link", { name: "https://talvek-kiv.org" }).waitFor();
  await screenshot(page, "about-en");
  await page.getByRole("button", { name: "Copy Details" }).click();
  await page.getByText("Details copied").waitFor();
  const agent = await page.evaluate(() => navigator.userAgent);
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, [
    "Talvek Kiv 0.1.10 (2026-11-07T15:19:03.342Z)",
    `Browser · ${agent}`,
    "Lab hub 0.1.10 · this computer · protocol 1",
    "Lab: Lab 13",
    `Student PCs: ${version} × 3`,
  ].join("\n"));
  await context.close();

  // A hub on "another machine".
  const far = await new RealHub({ host: "127.0.0.2" }).start();
  try {
    const farRaw = await RawConsole.open(far);
    await farRaw.setUp({ name: "ann", pin: PIN, lab: "Far" });
    farRaw.close();
    const other = await open("en", far);
    await logIn(other.page);
    await other.page.getByRole("button", { name: "About Talvek Kiv" }).click();
    await other.page.getByText(`On 127.0.0.2:${far.consolePort}`).waitFor();
    await other.page.getByText("None yet").waitFor();
    await other.context.close();
  } finally {
    await far.dispose();
  }
});

test("accounts: add, reset elsewhere, remove, and change one's own PIN", async () => {
  const elsewhere = await open();
  await logIn(elsewhere.page, "anna", TEACHER_PIN);

  const { context, page } = await open();
  await logIn(page);
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Teachers and PINs" }).waitFor();
  await screenshot(page, "teachers-en");

  await page.getByRole("button", { name: "Add Teacher…" }).click();
  const add = page.getByRole("dialog", { name: "Add Teacher" });
  await add.getByLabel("Name").fill("   ");
  await add.getByRole("button", { name: "Add Teacher" }).click();
  await add.getByText("Enter their name.").waitFor();
  await add.getByLabel("Name").fill("Dara");
  await add.getByLabel("New PIN").fill("aaaaaa");
  await add.getByLabel("Confirm PIN").fill("aaaaaa");
  await add.getByRole("button", { name: "Add Teacher" }).click();
  await add.getByText("Too easy to guess.").waitFor();
  await add.getByLabel("New PIN").fill("975310");
  await add.getByLabel("Confirm PIN").fill("975310");
  await screenshot(page, "add-teacher-en");
  await add.getByRole("button", { name: "Add Teacher" }).click();
  await page.getByText("Dara can log in now").waitFor();
  const dara = page.locator(".account-row", { hasText: "Dara" });
  await dara.getByText("Never logged in").waitFor();

  // A reset signs the teacher's other page out.
  await page.getByRole("button", { name: "Actions for anna" }).click();
  await page.getByRole("menuitem", { name: "Reset PIN…" }).click();
  const reset = page.getByRole("dialog", { name: "Reset PIN" });
  await reset.getByLabel("New PIN").fill("864209");
  await reset.getByLabel("Confirm PIN").fill("864209");
  await reset.getByRole("button", { name: "Set New PIN" }).click();
  await page.getByText("New PIN set for anna").waitFor();
  await elsewhere.page.getByText("Your session ended. Log in again.").waitFor();
  await elsewhere.context.close();

  await page.getByRole("button", { name: "Actions for Dara" }).click();
  await page.getByRole("menuitem", { name: "Remove…" }).click();
  const alert = page.getByRole("alertdialog", { name: "Remove Dara?" });
  await screenshot(page, "remove-account-en");
  await alert.getByRole("button", { name: "Remove" }).click();
  await page.getByText("Dara removed").waitFor();
  await eventually(async () => (await page.locator(".account-row", { hasText: "Dara" }).count()) === 0, "Dara gone");

  // Change PIN from the account menu; this ends ann's other sessions, so it runs last.
  await page.getByRole("button", { name: "Account: ann" }).click();
  await page.getByRole("menuitem", { name: "Change PIN…" }).click();
  const change = page.getByRole("dialog", { name: "Change PIN" });
  await change.getByLabel("Current PIN").fill("999999x");
  await change.getByLabel("New PIN").fill("112358");
  await change.getByLabel("Confirm PIN").fill("112358");
  await screenshot(page, "change-pin-en");
  await change.getByRole("button", { name: "Change PIN" }).click();
  await change.getByText("Your current PIN is not right.").waitFor();
  await change.getByLabel("Current PIN").fill(PIN);
  await change.getByRole("button", { name: "Change PIN" }).click();
  await page.getByText("PIN changed").waitFor();
  await context.close();
});

test("Khmer: the new screens", async () => {
  const KM = { name: "ឈ្មោះ", pin: "លេខសម្ងាត់", logIn: "ចូល" };
  const { context, page } = await open(null);
  // ann's PIN was changed by the accounts test.
  await logIn(page, "ann", "112358", KM);
  await page.getByRole("button", { name: "កំណត់ហេតុសកម្មភាព" }).click();
  await page.getByText(/ក្នុងចំណោម \d/).waitFor();
  await screenshot(page, "audit-km");
  assert.deepEqual(await latinLeft(page.locator(".page-head")), []);
  assert.deepEqual(await latinLeft(page.locator(".audit-paging")), []);
  assert.deepEqual(await latinLeft(page.locator(".audit-table thead")), []);
  await page.getByRole("button", { name: "ការកំណត់" }).click();
  await page.getByRole("heading", { name: "គ្រូ និងលេខសម្ងាត់" }).waitFor();
  await screenshot(page, "teachers-km");
  assert.deepEqual(await latinLeft(page.locator(".settings-group", { has: page.getByRole("heading", { name: "គ្រូ និងលេខសម្ងាត់" }) }), ["anna", "axb", "a_b", "ann", "A"]), []);
  await page.getByRole("button", { name: "បន្ថែមគ្រូ…" }).click();
  await page.getByRole("dialog").waitFor();
  await screenshot(page, "add-teacher-km");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "សកម្មភាពសម្រាប់ axb" }).click();
  await page.getByRole("menuitem", { name: "ដកចេញ…" }).click();
  await page.getByRole("alertdialog").waitFor();
  await screenshot(page, "remove-account-km");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "គណនី៖ ann" }).click();
  await page.getByRole("menuitem", { name: "ប្ដូរលេខសម្ងាត់…" }).click();
  await page.getByRole("dialog", { name: "ប្ដូរលេខសម្ងាត់" }).waitFor();
  await screenshot(page, "change-pin-km");
  assert.deepEqual(await latinLeft(page.getByRole("dialog")), []);
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "អំពី Talvek Kiv" }).click();
  await page.getByText("កំណែ 0.1.10").waitFor();
  await page.getByText("លើកុំព្យូទ័រនេះ").waitFor();
  await screenshot(page, "about-km");
  const seen = raw.events.filter((e) => e.type === "device" && e.device.id === "pc-001").pop();
  assert.deepEqual(await latinLeft(page.locator("main"), [seen.device.agent_version]), []);
  // The lab page, room view, arranging: the header's button is the first of that name.
  await page.getByRole("navigation").getByRole("button", { name: "Lab 13" }).click();
  await page.getByRole("radio", { name: "ប្លង់បន្ទប់" }).click();
  await page.locator(".header-tools").getByRole("button", { name: "រៀបចំបន្ទប់" }).click();
  await page.getByRole("group", { name: "ជួរ", exact: true }).waitFor();
  await screenshot(page, "room-arranging-km");
  assert.deepEqual(await latinLeft(page.locator(".arrange-bar")), []);
  await context.close();
});
