// The lab link line and the two lab dialogs in Chromium, with a fake desktop
// application behind the page bridge. No hub is needed: the sign-in screen
// shows all of it while its own connection waits.
//
// Then the real road, on the two-computer network of two_labs.sh: lab A's
// kiv-hub --console-tls in the lab namespace, kiv-console in remote mode as
// the bridge on this (the teacher's) side, and the page relayed through it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { X509Certificate, createHash } from "node:crypto";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { BASE, eventually, launchBrowser, logIn, screenshot } from "./support.mjs";
import { DEV_PAIRING_CODE, HUB_BINARY, SIM_AGENT_BINARY } from "./realHub.mjs";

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

// ---- through the bridge to a lab on another computer ----

const here = dirname(fileURLToPath(import.meta.url));
const LAB_NETNS = process.env.KIV_LAB_NETNS;
const LAB_ADDR = "203.0.113.10";

function consoleBinary() {
  const path = process.env.KIV_CONSOLE_BINARY || join(here, "..", "..", "build", "bin", "kiv-console");
  accessSync(path, constants.X_OK);
  return path;
}

// Outside the two-computer network the bridged run cannot happen; inside it,
// a missing display or program is a failure, never a skip.
const NO_LAB_NETWORK = LAB_NETNS ? false : "needs the two-computer network of apps/console/tests/two_labs.sh (KIV_LAB_NETNS)";

// A child process whose output is kept, to wait for a line and to explain a failure.
function started(command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, KIV_REPORT_URL: "off", ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const keep = (chunk) => lines.push(...String(chunk).split("\n").filter(Boolean));
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  return {
    child,
    ended,
    log: () => lines.slice(-60).join("\n"),
    line: (pattern, what, ms = 20_000) =>
      eventually(() => {
        if (child.exitCode !== null) throw new Error(`${what}: the program ended:\n${lines.join("\n")}`);
        return lines.find((l) => pattern.test(l));
      }, what, ms),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, "SIGTERM");
        await ended;
      }
    },
  };
}

// `ip netns exec` enters the namespace and then becomes the program, so its pid is the program's.
const inLab = (program, args, env) => started("ip", ["netns", "exec", LAB_NETNS, program, ...args], env);

function answersTcp(host, port) {
  return new Promise((resolve) => {
    const socket = connect({ host, port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// The pins file as if this computer had compared and confirmed lab A at its address.
function pinLab(configDir, caPemFile, address) {
  const der = new X509Certificate(readFileSync(caPemFile)).raw;
  const digest = createHash("sha256").update(der).digest("hex");
  const base64 = der.toString("base64").match(/.{1,64}/g);
  const caPem = ["-----BEGIN CERTIFICATE-----", ...base64, "-----END CERTIFICATE-----", ""].join("\r\n");
  const folder = join(configDir, "talvek-kiv");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "console-pins.json"), `${JSON.stringify({ labs: { [digest]: { ca_pem: caPem, last_addr: address } } }, null, 2)}\n`);
  return digest;
}

const tileNames = (page) => page.locator(".tile-grid .tile .tile-title").evaluateAll((els) => els.map((e) => e.textContent));

test("a lab on another computer, through the bridge", { skip: NO_LAB_NETWORK }, async (t) => {
  assert.ok(process.env.DISPLAY, "kiv-console needs a display: run under apps/console/tests/in_display.sh");
  const dir = mkdtempSync(join(tmpdir(), "kiv-remote-e2e-"));
  const data = join(dir, "lab-a");
  const running = [];
  t.after(async () => {
    for (const p of running.reverse()) await p.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  // Lab A's first admin is made on the lab computer itself, over its loopback.
  const first = inLab(HUB_BINARY(), ["--data-dir", data, "--console-bind", "127.0.0.1:7400", "--agent-bind", "127.0.0.1:7401"]);
  running.push(first);
  await first.line(/: console on 127\.0\.0\.1:7400/, "lab A listening on its loopback");
  const support = pathToFileURL(join(here, "support.mjs")).href;
  const setUp = inLab(process.execPath, [
    "--input-type=module", "-e",
    `import { RawConsole } from ${JSON.stringify(support)};
     const c = await RawConsole.open({ url: "ws://127.0.0.1:7400/console" });
     await c.setUp({ lab: "Lab A" });
     c.close();`,
  ]);
  assert.equal(await setUp.ended, 0, setUp.log());
  await first.stop();

  // kiv-sim-agent dials loopback only, so lab A's PCs run on the lab computer itself.
  const hub = inLab(HUB_BINARY(), [
    "--data-dir", data, "--console-tls", "--console-bind", `${LAB_ADDR}:7400`, "--agent-bind", "127.0.0.1:7401",
    "--dev-pairing-code", DEV_PAIRING_CODE,
  ]);
  running.push(hub);
  await hub.line(new RegExp(`: console on ${LAB_ADDR.replaceAll(".", "\\.")}:7400`), "lab A listening for other computers");

  const agents = join(dir, "agents");
  const simAgent = (mode, args) =>
    inLab(SIM_AGENT_BINARY(), [mode, "--hub", "127.0.0.1:7401", "--state-dir", agents, ...args]);
  const pair = simAgent("pair", ["--code", DEV_PAIRING_CODE, "--count", "3", "--duration", "30"]);
  assert.equal(await pair.ended, 0, pair.log());
  const groupOne = simAgent("run", ["--count", "2", "--first", "1", "--duration", "3600"]);
  const groupTwo = simAgent("run", ["--count", "1", "--first", "3", "--duration", "3600"]);
  running.push(groupOne, groupTwo);

  const home = join(dir, "home");
  const digest = pinLab(join(home, "config"), join(data, "ca.crt"), `${LAB_ADDR}:7400`);
  const app = started(consoleBinary(), [], {
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    KIV_REMOTE_HUB: LAB_ADDR,
  });
  running.push(app);
  const bridged = await app.line(/console bridged to 203\.0\.113\.10:7400/, "the bridge connected to lab A", 30_000);
  const short = digest.slice(0, 32).match(/.{4}/g).join(" ");
  assert.match(bridged, new RegExp(`lab=${short}`));
  await eventually(() => answersTcp("127.0.0.1", 7400), "the bridge listening");

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${BASE}/?${new URLSearchParams({ hub: "ws://127.0.0.1:7400/console", lang: "en" })}`);

  await t.test("the page reaches lab A and logs in as its admin", async () => {
    await page.getByText("Lab A", { exact: true }).waitFor();
    assert.equal(await page.locator(".fingerprint .mono").textContent(), short);
    await logIn(page);
    await page.getByRole("button", { name: "Online 3" }).waitFor({ timeout: 20_000 });
    assert.deepEqual(await tileNames(page), ["student001", "student002", "student003"]);
    await screenshot(page, "12-remote-lab-bridged");
  });

  await t.test("a PC group stopping on the lab side shows offline here", async () => {
    await groupTwo.stop();
    await page.getByRole("button", { name: "Online 2" }).waitFor({ timeout: 20_000 });
    await page.getByRole("button", { name: "Offline 1" }).waitFor();
    await page.getByText("2 of 3 PCs online", { exact: true }).waitFor();
  });

  await t.test("lab A saw the console come from the teacher computer", async () => {
    assert.doesNotMatch(hub.log(), /unknown origin refused/);
    assert.match(hub.log(), /console connected.*peer=203\.0\.113\.20:/);
  });
  await context.close();
});
