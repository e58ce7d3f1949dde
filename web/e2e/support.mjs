// Shared pieces of the end-to-end tests: the browser, page addresses, a raw
// console and waiting with a deadline.
import { mkdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import WebSocket from "ws";
import { RealHub } from "./realHub.mjs";

export const BASE = "http://127.0.0.1:5173";
export const SHOTS = join(dirname(fileURLToPath(import.meta.url)), "..", "test-results");

export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
}

export function pageUrl(hub, lang = "en") {
  const q = new URLSearchParams({ hub: hub.url });
  if (lang) q.set("lang", lang);
  return `${BASE}/?${q}`;
}

// Opens the page on the hub (`lang` null: the page's own choice). `sent` collects the JSON
// requests the page writes on its sockets, `received` the text frames it gets; `permissions`
// are granted to the page's origin first.
export async function openPage(browser, hub, lang = "en", { permissions = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  if (permissions.length) await context.grantPermissions(permissions, { origin: BASE });
  const page = await context.newPage();
  const sent = [];
  const received = [];
  const parsed = (list) => ({ payload }) => {
    if (typeof payload !== "string") return;
    try {
      list.push(JSON.parse(payload));
    } catch {
      list.push({ unreadable: payload });
    }
  };
  page.on("websocket", (ws) => {
    ws.on("framesent", parsed(sent));
    ws.on("framereceived", parsed(received));
  });
  await page.goto(pageUrl(hub, lang));
  return { context, page, sent, received };
}

// The lab most files test against: a real kiv-hub (`hubOptions` as for RealHub.start), a raw
// console that set up its first admin (`setUp` as for RawConsole.setUp), and the browser.
// What started is ended again when a later step fails.
export async function startLab(setUp = {}, hubOptions = {}) {
  const lab = { hub: await new RealHub().start(hubOptions) };
  try {
    lab.raw = await RawConsole.open(lab.hub);
    await lab.raw.setUp(setUp);
    lab.browser = await launchBrowser();
    return lab;
  } catch (e) {
    await closeAll(lab);
    throw e;
  }
}

// Ends what a test file's `before` started; any of them may be missing when it failed early.
export async function closeAll({ raw, browser, hub }) {
  raw?.close();
  await browser?.close();
  await hub?.dispose();
}

export function screenshot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  return page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

export async function eventually(check, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Until the console's snapshot and device events show `n` PCs online.
export function pcsOnline(console, n, ms = 20_000) {
  return eventually(() => {
    const ids = new Set();
    for (const e of console.events) {
      if (e.type !== "snapshot" && e.type !== "device") continue;
      for (const d of e.devices ?? [e.device]) if (d.presence === "online") ids.add(d.id); else ids.delete(d.id);
    }
    return ids.size === n;
  }, `${n} PCs online`, ms);
}

// A console of its own on the hub, for requests whose screens are not part of this page yet.
export class RawConsole {
  static async open(hub) {
    const c = new RawConsole();
    c.ws = new WebSocket(hub.url, { origin: BASE });
    c.events = [];
    c.waiters = [];
    c.ws.on("message", (data, binary) => {
      if (binary) return;
      const ev = JSON.parse(String(data));
      c.events.push(ev);
      for (const w of [...c.waiters]) if (w.test(ev)) {
        c.waiters.splice(c.waiters.indexOf(w), 1);
        w.resolve(ev);
      }
    });
    await new Promise((resolve, reject) => {
      c.ws.once("open", resolve);
      c.ws.once("error", reject);
    });
    await c.next((e) => e.type === "welcome");
    return c;
  }

  next(test, ms = 5000) {
    const found = this.events.find(test);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { test, resolve };
      this.waiters.push(w);
      setTimeout(() => reject(new Error("raw console: no such event")), ms).unref();
    });
  }

  async ask(type, fields = {}) {
    const request_id = `raw-${Math.random().toString(16).slice(2)}`;
    this.ws.send(JSON.stringify({ type, request_id, ...fields }));
    return this.next(
      (e) =>
        ((e.type === "done" || e.type === "auth") && e.request_id === request_id) ||
        (e.type === "command_result" && e.result?.request_id === request_id),
      15_000,
    );
  }

  // Sets up a new lab's first admin from this console.
  async setUp({ name = "Ann", pin = "246813", lab = "" } = {}) {
    const auth = await this.ask("setup", { name, pin, lab_name: lab });
    if (!auth.result?.ok) throw new Error(`raw console: set-up refused: ${auth.result?.error}`);
    return auth;
  }

  async logIn(name = "Ann", pin = "246813") {
    const auth = await this.ask("login", { name, pin });
    if (!auth.result?.ok) throw new Error(`raw console: log-in refused: ${auth.result?.error}`);
    return auth;
  }

  // A command to PCs, answered with its CommandResult.
  async command(targets, action) {
    return (await this.ask("command", { targets, action })).result;
  }

  close() {
    this.ws.close();
  }
}

// Sets up the lab with an admin through the page's own set-up form.
export async function setUpLab(page, { name = "Ann", pin = "246813", lab = "Lab 2" } = {}) {
  await page.getByLabel("Lab name").fill(lab);
  await page.getByLabel("Name", { exact: true }).fill(name);
  await page.getByLabel("PIN", { exact: true }).fill(pin);
  await page.getByLabel("Confirm PIN").fill(pin);
  await page.getByRole("button", { name: "Create Admin Account" }).click();
}

export async function logIn(page, name = "Ann", pin = "246813") {
  await page.getByLabel("Name", { exact: true }).fill(name);
  await page.getByLabel("PIN", { exact: true }).fill(pin);
  await page.getByRole("button", { name: "Log In" }).click();
}
