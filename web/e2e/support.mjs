// Shared pieces of the end-to-end tests: the browser, page addresses, a raw
// console and waiting with a deadline.
import { mkdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import WebSocket from "ws";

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

// Opens the page on the hub; `sent` collects the JSON requests the page writes on its sockets.
export async function openPage(browser, hub, lang = "en") {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const sent = [];
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      if (typeof payload !== "string") return;
      try {
        sent.push(JSON.parse(payload));
      } catch {
        sent.push({ unreadable: payload });
      }
    });
  });
  await page.goto(pageUrl(hub, lang));
  return { context, page, sent };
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
