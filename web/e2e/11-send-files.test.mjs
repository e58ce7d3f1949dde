// Sending files from the action bar to simulated PCs on a real hub: the
// upload's progress, the notification that follows the share, the outcomes
// the PCs report, and a hub that goes away in the middle of an upload.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { closeSync, mkdtempSync, openSync, rmSync, writeFileSync, ftruncateSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { RealHub } from "./realHub.mjs";
import { RawConsole, eventually, launchBrowser, openPage, screenshot } from "./support.mjs";

// Relays the page's console connection to the hub. Once given a budget, it
// passes only that many more bytes from the page and then stops reading, so
// an upload stalls midway with the hub still running.
class HoldingProxy {
  static async open(port) {
    const p = new HoldingProxy();
    p.budget = Infinity;
    p.sockets = new Set();
    p.server = createServer((page) => {
      const hub = connect(port, "127.0.0.1");
      const end = () => {
        page.destroy();
        hub.destroy();
        p.sockets.delete(page);
        p.sockets.delete(hub);
      };
      p.sockets.add(page);
      p.sockets.add(hub);
      for (const s of [page, hub]) {
        s.on("error", end);
        s.on("close", end);
      }
      hub.on("data", (bytes) => page.write(bytes));
      page.on("data", (bytes) => {
        if (bytes.length <= p.budget) {
          p.budget -= bytes.length;
          hub.write(bytes);
          return;
        }
        if (p.budget > 0) hub.write(bytes.subarray(0, p.budget));
        p.budget = 0;
        page.pause();
      });
    });
    await new Promise((resolve) => p.server.listen(0, "127.0.0.1", resolve));
    p.url = `ws://127.0.0.1:${p.server.address().port}/console`;
    return p;
  }

  holdAfter(bytes) {
    this.budget = bytes;
  }

  close() {
    for (const s of this.sockets) s.destroy();
    this.server.close();
  }
}

const LANGUAGES = [
  {
    lang: "en", name: "Name", pin: "PIN", logIn: "Log In", online: (n) => `Online ${n}`, more: "More",
    sendFiles: "Send Files", title: "Send Files", choose: "Choose Files…", send: "Send", to: "To All 2 online",
    uploading: "Uploading…", summary: "2 files · 293 KB",
    sending: "Sending 2 files to all 2 online…", sent: "Files sent to 2 PCs",
    sentSome: "Files sent to 1 of 2 PCs", stopped: "1 PC: The files stopped arriving",
    waiting: "2 PCs get them at the next login", lost: "Connection to the lab lost",
  },
  {
    lang: null, name: "ឈ្មោះ", pin: "លេខសម្ងាត់", logIn: "ចូល", online: (n) => `អនឡាញ ${n}`, more: "ច្រើនទៀត",
    sendFiles: "ផ្ញើឯកសារ", title: "ផ្ញើឯកសារ", choose: "ជ្រើសឯកសារ…", send: "ផ្ញើ", to: "សម្រាប់៖ អនឡាញទាំងអស់ 2 គ្រឿង",
    uploading: "កំពុងផ្ទុកឡើង…", summary: "ឯកសារ 2 · 293 KB",
    sending: "កំពុងផ្ញើឯកសារ 2 ទៅ អនឡាញទាំងអស់ 2 គ្រឿង…", sent: "បានផ្ញើឯកសារទៅកុំព្យូទ័រ 2 គ្រឿង",
    sentSome: "បានផ្ញើឯកសារទៅ 1 ក្នុងចំណោម កុំព្យូទ័រ 2 គ្រឿង", stopped: "កុំព្យូទ័រ 1 គ្រឿង៖ ឯកសារឈប់មកដល់",
    waiting: "កុំព្យូទ័រ 2 គ្រឿង នឹងទទួលបាន ពេលចូលគណនីលើកក្រោយ", lost: "ការតភ្ជាប់បន្ទប់បានដាច់",
  },
];

let browser;
let dir;
let files;
before(async () => {
  browser = await launchBrowser();
  dir = mkdtempSync(join(tmpdir(), "kiv-send-files-"));
  files = { big: join(dir, "lesson.bin"), empty: join(dir, "empty.txt"), huge: join(dir, "video.bin") };
  writeFileSync(files.big, Buffer.alloc(300_000, 7));
  writeFileSync(files.empty, "");
  // 100 MB without writing them: far more than the socket buffers hold.
  const fd = openSync(files.huge, "w");
  ftruncateSync(fd, 100 * 1_048_576);
  closeSync(fd);
});
after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const FILES = ["--features", "files", "--files"];
const notice = (page, text) => page.locator(".notice").filter({ hasText: text }).last();
const statusSent = (group) => group.events((e) => e.event === "files_status_sent");

// Records the upload's progress and every notification title, with whether
// it had a spinner, however briefly shown (hidden ones too).
function recordSending() {
  window.__seen = { progress: [], notices: [] };
  if (window.__recording) return;
  window.__recording = true;
  new MutationObserver(() => {
    const bar = document.querySelector("[role='progressbar']");
    if (bar) window.__seen.progress.push(Number(bar.getAttribute("aria-valuenow")));
    for (const t of document.querySelectorAll(".notice-title")) {
      const seen = [t.textContent, !!t.querySelector(".spinner")];
      if (!window.__seen.notices.some(([x, s]) => x === seen[0] && s === seen[1])) window.__seen.notices.push(seen);
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
}

async function logInAs(page, L) {
  await page.getByLabel(L.name, { exact: true }).fill("Ann");
  await page.getByLabel(L.pin, { exact: true }).fill("246813");
  await page.getByRole("button", { name: L.logIn }).click();
}

for (const L of LANGUAGES) {
  const tag = L.lang ?? "km";
  test(`sending files (${tag})`, async (t) => {
    const hub = await new RealHub().start();
    const raw = await RawConsole.open(hub);
    let proxy;
    let context;
    try {
      await raw.setUp({ lab: "Lab 11" });
      await hub.pairAgents({ count: 2 });
      proxy = await HoldingProxy.open(hub.consolePort);
      const opened = await openPage(browser, { url: proxy.url }, L.lang);
      context = opened.context;
      const { page, sent } = opened;
      await logInAs(page, L);
      const bar = page.getByRole("group", { name: /./ }).filter({ has: page.getByRole("button", { name: L.more }) });
      const dialog = page.getByRole("dialog", { name: L.title });

      // Runs each case on its own PCs: the previous group goes offline first.
      let groups = [];
      const usePcs = async (...behaviours) => {
        for (const g of groups) assert.equal(await g.stop(), 0, g.log());
        if (groups.length > 0) await page.getByRole("button", { name: L.online(0) }).waitFor();
        groups = [];
        for (const [i, behaviour] of behaviours.entries()) {
          groups.push(await hub.runAgents({ count: 1, first: i + 1, args: [...FILES, behaviour] }));
        }
        await page.getByRole("button", { name: L.online(2) }).waitFor();
        await page.evaluate(recordSending);
      };
      // Opens the dialog and chooses the files through the system's chooser.
      const chooseFiles = async (paths) => {
        await bar.getByRole("button", { name: L.sendFiles, exact: true }).click();
        await dialog.getByText(L.to).waitFor();
        const chooser = page.waitForEvent("filechooser");
        await dialog.getByRole("button", { name: L.choose }).click();
        await (await chooser).setFiles(paths);
      };
      const send = () => dialog.getByRole("button", { name: L.send, exact: true }).click();

      await t.test("300,000 and 0 bytes: the progress, the spinner, then every PC has them", async () => {
        // The PCs pause after the first frame, so the spinner stays long enough to be seen.
        await usePcs("hold:1500", "hold:1500");
        await chooseFiles([files.big, files.empty]);
        await dialog.getByText(L.summary).waitFor();
        await screenshot(page, `send-files-${tag}`);
        await send();
        await dialog.waitFor({ state: "detached" });
        await screenshot(page, `send-files-spinner-${tag}`);
        await notice(page, L.sent).waitFor({ timeout: 20_000 });
        const seen = await page.evaluate(() => window.__seen);
        assert.ok(seen.progress.length > 0, "the progress bar showed");
        assert.deepEqual(seen.notices.filter(([x]) => x === L.sending || x === L.sent), [[L.sending, true], [L.sent, false]]);

        // Every online PC is asked for with the empty list, and each PC reported the files delivered.
        const offer = sent.filter((m) => m.type === "share_files").at(-1);
        assert.deepEqual(offer.targets, []);
        assert.deepEqual(offer.files, [{ name: "lesson.bin", size: 300_000 }, { name: "empty.txt", size: 0 }]);
        for (const [i, g] of groups.entries()) {
          assert.deepEqual(statusSent(g).map((e) => [e.pc, e.share, e.status]), [[`pc-00${i + 1}`, offer.share_id, "delivered"]]);
        }
      });

      await t.test("one PC that fails: sent to 1 of 2 with the reason", async () => {
        await usePcs("deliver", "fail:the files stopped arriving");
        await chooseFiles([files.big]);
        await send();
        const result = notice(page, L.sentSome);
        await result.waitFor({ timeout: 20_000 });
        await result.getByText(L.stopped).waitFor();
        await screenshot(page, `send-files-some-${tag}`);
      });

      await t.test("every PC waiting: sent to 2, who get them at the next login", async () => {
        await usePcs("wait", "wait");
        await chooseFiles([files.empty]);
        await send();
        const result = notice(page, L.sent);
        await result.getByText(L.waiting).waitFor({ timeout: 20_000 });
      });

      await t.test("the hub stops during the upload: the dialog says the connection was lost", async () => {
        proxy.holdAfter(1_048_576);
        await bar.getByRole("button", { name: L.sendFiles, exact: true }).click();
        await dialog.locator("input[type=file]").setInputFiles([files.huge]);
        await send();
        const progress = dialog.getByRole("progressbar", { name: L.uploading });
        await eventually(async () => Number(await progress.getAttribute("aria-valuenow")) > 0, "the upload under way");
        await hub.stop();
        await dialog.getByRole("alert").filter({ hasText: L.lost }).waitFor();
        assert.equal(await progress.count(), 0);
        assert.equal(await dialog.getByText("video.bin").count(), 1);
        await screenshot(page, `send-files-lost-${tag}`);
      });
    } finally {
      await context?.close();
      proxy?.close();
      raw.close();
      await hub.dispose();
    }
  });
}
