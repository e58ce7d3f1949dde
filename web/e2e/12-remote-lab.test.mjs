// The lab link line and the two lab dialogs in Chromium, with a fake desktop
// application behind the page bridge. No hub is needed: the sign-in screen
// shows all of it while its own connection waits.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { BASE, eventually, launchBrowser, screenshot } from "./support.mjs";

const LAB_A = "3f2a 91c0 5be7 0d44 a1b2 c3d4 e5f6 0718";
const LAB_B = "77aa 0b1c 2d3e 4f50 6172 8394 a5b6 c7d8";
const DEAD_HUB = "ws://127.0.0.1:9/console";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Stands in for the desktop application: lab_link answers the given link, the
// probe answers by address, connect_lab never answers (the app would restart),
// and use_this_computer is refused as when KIV_REMOTE_HUB fixes the lab.
function installShell({ link, labA, labB }) {
  window.__shell = { invoked: [] };
  const probes = {
    "192.168.1.10": { ok: true, value: { hub: "192.168.1.10:7400", fingerprint: labA, check: "trusted", previous: null } },
    "192.168.1.20": { ok: true, value: { hub: "192.168.1.20:7400", fingerprint: labA, check: "changed", previous: labB } },
    "192.168.1.30": { ok: true, value: { hub: "192.168.1.30:7400", fingerprint: labA, check: "new", previous: null } },
    localhost: { ok: false, error: { code: "this_computer", detail: "localhost" } },
    "192.168.1.10 x": { ok: false, error: { code: "bad_address", detail: "192.168.1.10 x" } },
  };
  const unreachable = { ok: false, error: { code: "unreachable", detail: "could not reach the hub" } };
  window.kivShell = {
    invoke(command, args = {}) {
      window.__shell.invoked.push([command, args]);
      if (command === "lab_link") return Promise.resolve(link);
      if (command === "probe_lab") {
        const answer = probes[args.address] ?? unreachable;
        return answer.ok ? Promise.resolve(answer.value) : Promise.reject(answer.error);
      }
      if (command === "connect_lab") return new Promise(() => {});
      if (command === "use_this_computer") return Promise.reject({ code: "set_by_environment", detail: "KIV_REMOTE_HUB" });
      return Promise.reject("no such command");
    },
    setTitle() {},
    setTheme() {},
  };
}

async function desktopPage(link, lang = "en") {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(installShell, { link, labA: LAB_A, labB: LAB_B });
  const page = await context.newPage();
  const q = new URLSearchParams({ hub: DEAD_HUB, lang });
  await page.goto(`${BASE}/?${q}`);
  return { context, page };
}

const invoked = (page, command) =>
  page.evaluate((c) => window.__shell.invoked.filter(([name]) => name === c).map(([, args]) => args), command);

async function probe(page, address) {
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Lab address").fill(address);
  await dialog.getByRole("button", { name: "Next" }).click();
  return dialog;
}

test("connecting to another lab", async (t) => {
  const { page, context } = await desktopPage({ state: "local" });
  await page.getByRole("heading", { name: "Log In" }).waitFor();
  await page.getByRole("button", { name: "Connect to Another Lab…" }).click();
  const dialog = page.getByRole("dialog");

  await t.test("errors show under the field", async () => {
    const field = dialog.getByLabel("Lab address");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await field.fill("   ");
    assert.equal(await dialog.getByRole("button", { name: "Next" }).isDisabled(), true);
    const cases = [
      ["localhost", "That's this computer. Type the lab computer's address."],
      ["192.168.1.10 x", "Type an address like 192.168.1.10."],
      ["10.9.9.9", "Nothing answers there. Check the address and that the lab computer is on."],
    ];
    for (const [address, text] of cases) {
      await probe(page, address);
      await dialog.getByRole("alert").filter({ hasText: text }).waitFor();
      assert.equal(await field.getAttribute("aria-invalid"), "true");
    }
    assert.deepEqual(await invoked(page, "probe_lab"), cases.map(([address]) => ({ address })));
  });

  await t.test("a lab already trusted: success banner, primary button, fingerprint on two lines", async () => {
    await probe(page, "192.168.1.10");
    await dialog.getByRole("heading", { name: "Compare the Fingerprint" }).waitFor();
    await dialog.getByText("This computer already trusts this lab.").waitFor();
    assert.equal(await dialog.getByRole("alert").count(), 0);
    const card = dialog.getByTestId("lab-fingerprint");
    assert.deepEqual(await card.locator(":scope > div").allTextContents(), ["3f2a 91c0 5be7 0d44", "a1b2 c3d4 e5f6 0718"]);
    const look = await card.evaluate((el) => {
      const s = getComputedStyle(el);
      return { lang: el.lang, numeric: s.fontVariantNumeric, select: s.userSelect, align: s.textAlign, family: s.fontFamily };
    });
    assert.equal(look.lang, "en");
    assert.equal(look.numeric, "tabular-nums");
    assert.equal(look.select, "text");
    assert.equal(look.align, "center");
    assert.match(look.family, /monospace/);
    const tops = await card.locator(":scope > div").evaluateAll((lines) => lines.map((l) => l.getBoundingClientRect().top));
    assert.ok(tops[1] > tops[0], "two lines, one under the other");
    assert.equal(await dialog.getByRole("button", { name: "They Match, Connect" }).getAttribute("class"), "primary");
    await screenshot(page, "12-remote-lab-compare");
    await dialog.getByRole("button", { name: "Back" }).click();
    assert.equal(await dialog.getByLabel("Lab address").inputValue(), "192.168.1.10");
  });

  await t.test("a lab where another was: danger banner and button; connecting waits for the restart", async () => {
    await probe(page, "192.168.1.20");
    const banner = dialog.getByRole("alert");
    await banner.waitFor();
    assert.equal(
      await banner.textContent(),
      `Careful: this address was another lab (${LAB_B}). Connect only if the lab admin set it up again.`,
    );
    const match = dialog.getByRole("button", { name: "They Match, Connect" });
    assert.equal(await match.getAttribute("class"), "danger");
    await match.click();
    await dialog.getByText("Restarting to connect…").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Back" }).isDisabled(), true);
    assert.equal(await match.isDisabled(), true);
    assert.deepEqual(await invoked(page, "connect_lab"), [{ address: "192.168.1.20:7400", fingerprint: LAB_A }]);
  });

  await t.test("Escape closes and keeps only the address", async () => {
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Connect to Another Lab…" }).click();
    await dialog.getByRole("heading", { name: "Connect to Another Lab" }).waitFor();
    assert.equal(await dialog.getByLabel("Lab address").inputValue(), "192.168.1.20");
    assert.equal(await dialog.getByRole("alert").count(), 0);
    assert.equal(await dialog.getByRole("button", { name: "Next" }).isEnabled(), true);
  });
  await context.close();
});

test("the link line", async (t) => {
  await t.test("connected hides Connect to Another Lab…; the environment keeps the way back closed", async () => {
    const { page, context } = await desktopPage({ state: "connected", hub: "192.168.1.10:7400", fingerprint: LAB_A });
    await page.getByText("Lab at 192.168.1.10:7400").waitFor();
    assert.equal(await page.getByRole("button", { name: "Connect to Another Lab…" }).count(), 0);
    await page.getByRole("button", { name: "Use This Computer's Lab…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Use This Computer's Lab?" }).waitFor();
    await dialog.getByRole("button", { name: "Restart" }).click();
    await dialog.getByRole("alert").filter({ hasText: "IT set this computer to one fixed lab (KIV_REMOTE_HUB)." }).waitFor();
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await dialog.getByRole("button", { name: "Restart" }).isEnabled(), true);
    await screenshot(page, "12-remote-lab-fixed");
    await context.close();
  });

  await t.test("a link in trouble shows in the danger colour, without Connecting…", async () => {
    const { page, context } = await desktopPage({ state: "other_lab", hub: "192.168.1.10:7400", fingerprint: LAB_B, expected: LAB_A });
    const line = page.getByText(
      "Careful: 192.168.1.10:7400 is now another lab, not the one this computer connected to. Ask the lab admin before you connect again.",
    );
    await line.waitFor();
    const colours = await page.evaluate(() => {
      const probe = document.createElement("span");
      probe.style.color = "var(--danger)";
      document.body.append(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      return danger;
    });
    assert.equal(await line.evaluate((el) => getComputedStyle(el).color), colours);
    assert.equal(await page.getByText("Connecting…", { exact: true }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Connect to Another Lab…" }).count(), 1);
    assert.equal(await page.getByRole("button", { name: "Use This Computer's Lab…" }).count(), 1);
    await eventually(async () => (await invoked(page, "lab_link")).length >= 2, "lab_link polling");
    await context.close();
  });

  await t.test("in Khmer", async () => {
    const { page, context } = await desktopPage({ state: "local" }, "km");
    await page.getByRole("button", { name: "ភ្ជាប់បន្ទប់ផ្សេង…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "ភ្ជាប់បន្ទប់ផ្សេង" }).waitFor();
    await dialog.getByLabel("អាសយដ្ឋានបន្ទប់").fill("10.9.9.9");
    await dialog.getByRole("button", { name: "បន្ទាប់" }).click();
    await dialog.getByRole("alert").filter({ hasText: "គ្មានការឆ្លើយតប។ ពិនិត្យអាសយដ្ឋាន និងថាកុំព្យូទ័របន្ទប់បើក។" }).waitFor();
    await dialog.getByLabel("អាសយដ្ឋានបន្ទប់").fill("192.168.1.30");
    await dialog.getByRole("button", { name: "បន្ទាប់" }).click();
    await dialog.getByRole("button", { name: "ដូចគ្នា ភ្ជាប់" }).click();
    await dialog.getByText("កំពុងចាប់ផ្ដើមឡើងវិញ ដើម្បីភ្ជាប់…").waitFor();
    await screenshot(page, "12-remote-lab-km");
    await context.close();
  });

  await t.test("absent in a plain browser", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(`${BASE}/?${new URLSearchParams({ hub: DEAD_HUB, lang: "en" })}`);
    await page.getByText("Connecting…", { exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Connect to Another Lab…" }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Use This Computer's Lab…" }).count(), 0);
    await context.close();
  });
});
