// Makes the help guide's pictures: a seeded lab on the real kiv-hub with
// kiv-sim-agent PCs, the built page in Chromium, one shot per picture and
// language, turned into WebP by cwebp. Runs in a loopback-only network
// namespace of its own, like the end-to-end suite.
//
//   npm run shots                   writes shots/{en,km}/{shot}.webp
//   npm run shots -- --out DIR      writes DIR/{en,km}/{shot}.webp instead
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { buildAndPreview, enterLoopbackNamespace } from "../e2e/preview.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..");
const SHOT_NAMES = ["setup", "add-pcs", "room-start", "room", "add-teacher", "grid", "help-queue"];
const LANGUAGES = ["en", "km"];

const outArg = process.argv.indexOf("--out");
const out = resolve(outArg > 0 && process.argv[outArg + 1] ? process.argv[outArg + 1] : join(web, "shots"));

enterLoopbackNamespace("shots", { KIV_REPORT_URL: "off" });

if (spawnSync("cwebp", ["-version"]).status !== 0) {
  console.error("shots: cwebp is missing (Debian package webp)");
  process.exit(1);
}

// Imported only now, inside the namespace: they find the programs and the browser.
const { RealHub } = await import("../e2e/realHub.mjs");
const { RawConsole, eventually, launchBrowser, pageUrl, pcsOnline } = await import("../e2e/support.mjs");

const preview = buildAndPreview();

// The few texts the script clicks or waits for, per language.
const TEXT = {
  en: { addPcs: "Add PCs", settings: "Settings", addTeacher: "Add Teacher…", help: "Help queue", room: "Room", grid: "Grid" },
  km: { addPcs: "បន្ថែមកុំព្យូទ័រ", settings: "ការកំណត់", addTeacher: "បន្ថែមគ្រូ…", help: "ជួរសុំជំនួយ", room: "ប្លង់បន្ទប់", grid: "ក្រឡា" },
};
const PIN = "582046";
const ADMIN = "Teacher A";
const LAB_PCS = 12;
const scratch = mkdtempSync(join(tmpdir(), "kiv-shots-"));
const hubs = [];
let browser;

// A page in the language, on the hub; `view` is the stored Grid/Room choice.
async function open(hub, lang, view = "grid") {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 });
  await context.addInitScript((v) => {
    try {
      localStorage.setItem("kiv-view", v);
    } catch {
      // the page reads the default
    }
  }, view);
  const page = await context.newPage();
  await page.goto(pageUrl(hub, lang));
  // The floating tour button would stand over the pictures' corners.
  await page.addStyleTag({ content: ".tour-button { display: none !important; }" });
  await page.evaluate(() => document.fonts.ready);
  return { context, page };
}

async function logIn(page) {
  const inputs = page.locator("form input");
  await inputs.nth(0).fill(ADMIN);
  await inputs.nth(1).fill(PIN);
  await inputs.nth(1).press("Enter");
  await page.getByRole("navigation").waitFor();
}

// Every picture inside the element has loaded, the fonts are in, and nothing moves.
async function settled(locator) {
  await locator.waitFor();
  await locator.evaluate(async (el) => {
    await document.fonts.ready;
    await Promise.all([...el.querySelectorAll("img")].map((img) => img.decode().catch(() => undefined)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

async function shoot(locator, lang, shot) {
  await settled(locator);
  // No focus ring or caret in the picture.
  await locator.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));
  const png = join(scratch, `${lang}-${shot}.png`);
  await locator.screenshot({ path: png, animations: "disabled", caret: "hide" });
  mkdirSync(join(out, lang), { recursive: true });
  const webp = join(out, lang, `${shot}.webp`);
  const r = spawnSync("cwebp", ["-quiet", "-q", "82", "-m", "6", "-metadata", "none", png, "-o", webp], { stdio: "inherit" });
  if (r.status !== 0) throw new Error(`cwebp failed for ${lang}/${shot}`);
  console.log(`shots: ${lang}/${shot}.webp`);
}

// A picture that decodes to one colour only is a failed shot.
function blank(file) {
  const r = spawnSync("dwebp", ["-quiet", file, "-ppm", "-o", "-"], { maxBuffer: 64 << 20 });
  if (r.status !== 0) return true;
  const data = r.stdout;
  let at = 0;
  for (let fields = 0; fields < 4; fields++) {
    while (data[at] === 0x20 || data[at] === 0x0a) at++;
    while (data[at] !== 0x20 && data[at] !== 0x0a) at++;
  }
  const pixels = data.subarray(at + 1);
  for (let i = 3; i < pixels.length; i++) if (pixels[i] !== pixels[i % 3]) return false;
  return true;
}

const latestPairing = (raw) => [...raw.events].reverse().find((e) => e.type === "pairing")?.pairing ?? null;

// PCs join through a real pairing window, approved from the raw console.
async function pairThroughWindow(hub, raw, { count, first }) {
  const opened = await raw.ask("open_pairing");
  if (!opened.ok) throw new Error(`open_pairing: ${opened.error}`);
  const code = await eventually(() => latestPairing(raw)?.code, "a pairing code").catch((e) => {
    throw new Error(`${e.message}; the console saw ${JSON.stringify(raw.events.map((x) => x.type === "pairing" ? x : x.type))}`);
  });
  const run = hub.pairInBackground({ code, count, first, base: "pc" });
  await eventually(() => (latestPairing(raw)?.waiting.length ?? 0) >= count, `${count} PCs waiting`, 30_000);
  return run;
}

let status = 1;
try {
  await preview.ready;
  browser = await launchBrowser();

  // The set-up form, filled, on a hub that has no admin yet.
  const fresh = await new RealHub().start({ devCode: false });
  hubs.push(fresh);
  for (const lang of LANGUAGES) {
    const { context, page } = await open(fresh, lang);
    const inputs = page.locator("form input");
    await inputs.nth(0).waitFor();
    const values = lang === "km" ? ["បន្ទប់កុំព្យូទ័រ 2 · អគារ ខ", "គ្រូ ក", PIN, PIN] : ["Computer Lab 2 · Building B", ADMIN, PIN, PIN];
    for (let i = 0; i < values.length; i++) await inputs.nth(i).fill(values[i]);
    await shoot(page.locator(".signin-card"), lang, "setup");
    await context.close();
  }

  // The lab: an admin, twelve PCs that joined with a code, a room of 3 × 4 desks.
  const hub = await new RealHub().start({ devCode: false });
  hubs.push(hub);
  const raw = await RawConsole.open(hub);
  await raw.setUp({ name: ADMIN, pin: PIN, lab: "Computer Lab 1" });
  const joining = await pairThroughWindow(hub, raw, { count: LAB_PCS, first: 1 });
  for (const w of latestPairing(raw).waiting) {
    const r = await raw.ask("approve_pairing", { pairing_id: w.id });
    if (!r.ok) throw new Error(`approve_pairing: ${r.error}`);
  }
  if ((await joining.exited) !== 0) throw new Error(`pairing failed:\n${joining.log()}`);
  await raw.ask("close_pairing");
  const pcs = await hub.runAgents({ count: LAB_PCS, args: ["--student-app"] });
  await pcsOnline(raw, LAB_PCS, 30_000);
  const room = await raw.ask("set_room", { rows: 3, cols: 4 });
  if (!room.ok) throw new Error(`set_room: ${room.error}`);

  // Add PCs: a code and two PCs waiting for approval.
  const waiting = await pairThroughWindow(hub, raw, { count: 2, first: LAB_PCS + 1 });
  for (const lang of LANGUAGES) {
    const { context, page } = await open(hub, lang);
    await logIn(page);
    await page.getByRole("button", { name: TEXT[lang].addPcs }).click();
    const dialog = page.locator(".pairing-dialog");
    await dialog.locator("li").nth(1).waitFor();
    await shoot(dialog, lang, "add-pcs");
    await context.close();
  }
  for (const w of latestPairing(raw).waiting) await raw.ask("reject_pairing", { pairing_id: w.id });
  await raw.ask("close_pairing");
  await waiting.stop();

  for (const lang of LANGUAGES) {
    // The admin's empty room, then the tiles with their pictures and the bar.
    const { context, page } = await open(hub, lang, "room");
    await logIn(page);
    await shoot(page.locator(".room-start"), lang, "room-start");
    await page.getByRole("radio", { name: TEXT[lang].grid }).click();
    await eventually(async () => (await page.locator(".tile img.thumb").count()) >= LAB_PCS, "every tile's picture", 20_000);
    await shoot(page.locator("main.lab"), lang, "grid");

    // Two raised hands in the help queue.
    pcs.tell(`raise pc-003 ${lang === "km" ? "សូមជួយពិនិត្យចម្លើយរបស់ខ្ញុំ" : "Can you check my answer?"}`);
    pcs.tell("raise pc-007");
    await page.locator(".help-badge").filter({ hasText: "2" }).waitFor();
    await page.getByRole("button", { name: TEXT[lang].help }).click();
    await shoot(page.locator(".help-queue"), lang, "help-queue");
    await page.keyboard.press("Escape");
    pcs.tell("lower all");
    await page.locator(".help-badge").waitFor({ state: "detached" });

    // Add Teacher, filled.
    await page.getByRole("button", { name: TEXT[lang].settings }).click();
    await page.getByRole("button", { name: TEXT[lang].addTeacher }).click();
    const dialog = page.locator(".pin-dialog");
    await dialog.locator("input").first().fill(lang === "km" ? "គ្រូ ខ" : "Teacher B");
    await dialog.locator('input[type="password"]').nth(0).fill("731904");
    await dialog.locator('input[type="password"]').nth(1).fill("731904");
    await shoot(dialog, lang, "add-teacher");
    await context.close();
  }

  // The arranged room: every PC on its desk, row by row from the front.
  const known = new Set();
  for (const e of raw.events) {
    if (e.type === "snapshot" || e.type === "device") for (const dev of e.devices ?? [e.device]) known.add(dev.id);
  }
  const ids = [...known].sort();
  if (ids.length !== LAB_PCS) throw new Error(`expected ${LAB_PCS} PCs, the hub listed ${ids.length}`);
  for (let i = 0; i < ids.length; i++) {
    const r = await raw.ask("set_seat", { device_id: ids[i], seat: { row: Math.floor(i / 4), col: i % 4 } });
    if (!r.ok) throw new Error(`set_seat: ${r.error}`);
  }
  for (const lang of LANGUAGES) {
    const { context, page } = await open(hub, lang, "room");
    await logIn(page);
    await page.locator(".room .tile").nth(LAB_PCS - 1).waitFor();
    await eventually(async () => (await page.locator(".room .tile img.thumb").count()) >= LAB_PCS, "the room's pictures", 20_000).catch(async (e) => {
      await page.screenshot({ path: join(tmpdir(), "kiv-shots-room-failed.png") });
      throw e;
    });
    await shoot(page.locator(".room"), lang, "room");
    await context.close();
  }
  raw.close();

  // Seven pictures per language, none of one colour.
  const problems = [];
  for (const lang of LANGUAGES) {
    const files = readdirSync(join(out, lang)).filter((f) => f.endsWith(".webp")).sort();
    if (files.join() !== SHOT_NAMES.map((s) => `${s}.webp`).sort().join()) problems.push(`${lang}: ${files.join(", ")}`);
    for (const f of files) if (blank(join(out, lang, f))) problems.push(`${lang}/${f} is blank`);
  }
  if (problems.length) throw new Error(`unexpected pictures: ${problems.join("; ")}`);
  console.log(`shots: ${SHOT_NAMES.length * LANGUAGES.length} pictures in ${out}`);
  status = 0;
} catch (e) {
  console.error(`shots: ${e.stack ?? e.message}`);
  for (const h of hubs) console.error(h.log().split("\n").slice(-20).join("\n"));
} finally {
  await browser?.close();
  for (const h of hubs) await h.dispose().catch(() => undefined);
  preview.stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
