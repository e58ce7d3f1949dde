// The tab's sign-in token belongs to the hub that issued it. Lab A is a real
// hub; "another hub" is the stand-in, which records every frame it receives,
// so the test can see that A's token never reaches it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { FakeHub } from "./fakeHub.mjs";
import { RealHub } from "./realHub.mjs";
import { RawConsole, launchBrowser, logIn, pageUrl } from "./support.mjs";

let hub;
let other;
let browser;
before(async () => {
  hub = await new RealHub().start();
  const raw = await RawConsole.open(hub);
  await raw.setUp({ lab: "Lab A" });
  raw.close();
  other = await new FakeHub({ labName: "Elsewhere" }).start();
  other.users.set("Ann", { pin: "246813", role: "admin" });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await other?.stop();
  await hub?.dispose();
});

// The JSON frames the page writes, by the socket address they went to.
function recordFrames(page) {
  const byUrl = new Map();
  page.on("websocket", (ws) => {
    const list = byUrl.get(ws.url()) ?? [];
    byUrl.set(ws.url(), list);
    ws.on("framesent", ({ payload }) => {
      if (typeof payload === "string") list.push(JSON.parse(payload));
    });
  });
  return (url) => byUrl.get(url) ?? [];
}

const resumes = (frames) => frames.filter((m) => m.type === "resume").map((m) => m.token);

test("the session token belongs to its hub", async (t) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const sentTo = recordFrames(page);
  const tokens = [];
  page.on("websocket", (ws) => ws.on("framereceived", ({ payload }) => {
    if (typeof payload !== "string") return;
    const ev = JSON.parse(payload);
    if (ev.type === "auth" && ev.result?.ok) tokens.push({ url: ws.url(), token: ev.result.token });
  }));

  await page.goto(pageUrl(hub));
  await logIn(page);
  await page.getByText("No PCs yet").waitFor();
  const tokenA = tokens.find((x) => x.url === hub.url)?.token;
  assert.match(tokenA ?? "", /^[0-9a-f]{64}$/);

  await t.test("a reload on the same hub resumes", async () => {
    await page.reload();
    await page.getByText("No PCs yet").waitFor();
    assert.deepEqual(resumes(sentTo(hub.url)), [tokenA]);
  });

  await t.test("a page on another hub sends it no token and asks for a log-in", async () => {
    await page.goto(pageUrl(other));
    await page.getByText("Elsewhere").waitFor();
    await page.getByRole("heading", { name: "Log In" }).waitFor();
    // Signing in there too: frames on one socket arrive in order, so a resume
    // sent on the welcome would be in before this log-in.
    await logIn(page);
    await page.getByText("No PCs yet").waitFor();
    const seen = other.received.map((m) => JSON.stringify(m));
    assert.ok(seen.some((m) => m.includes('"type":"login"')), "the other hub saw the log-in");
    assert.equal(seen.filter((m) => m.includes(tokenA)).length, 0, "the other hub never saw lab A's token");
    assert.deepEqual(resumes(other.received), []);
    assert.deepEqual(resumes(sentTo(other.url)), []);
  });

  await t.test("back on the first hub, its own token still resumes and the other's is not sent", async () => {
    const tokenB = tokens.find((x) => x.url === other.url)?.token;
    assert.ok(tokenB && tokenB !== tokenA);
    await page.goto(pageUrl(hub));
    await page.getByText("No PCs yet").waitFor();
    assert.deepEqual(resumes(sentTo(hub.url)), [tokenA, tokenA]);
    assert.equal(sentTo(hub.url).filter((m) => JSON.stringify(m).includes(tokenB)).length, 0);
    assert.equal(await page.getByRole("heading", { name: "Log In" }).count(), 0);
  });

  await context.close();
});
