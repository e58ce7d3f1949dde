// Serves the baseline page and feeds it as the hub feeds the lab screen: the
// picture of each tile in view at once and then every second, and one caption
// per PC per second spread over the second as PCs report.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "./webModules.mjs";

const page = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "bare.html"));

export async function startBareServer({ picture, everyMs = 1000 }) {
  const http = createServer((req, res) => {
    if (new URL(req.url, "http://x").pathname !== "/") {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" }).end(page);
  });
  const wss = new WebSocketServer({ server: http, path: "/feed" });
  const feeds = new Set();

  wss.on("connection", (ws, req) => {
    const n = Number(new URL(req.url, "http://x").searchParams.get("n")) || 0;
    const pictureTimers = new Map();
    const frameFor = (i) => {
      const frame = Buffer.allocUnsafe(2 + picture.length);
      frame.writeUInt16BE(i, 0);
      picture.copy(frame, 2);
      return frame;
    };
    const sendPicture = (i) => {
      if (ws.readyState === ws.OPEN) ws.send(frameFor(i), { binary: true });
    };
    ws.on("message", (data, binary) => {
      if (binary) return;
      let view;
      try {
        view = JSON.parse(String(data)).view;
      } catch {
        return;
      }
      if (!Array.isArray(view)) return;
      const wanted = new Set(view.filter((i) => Number.isInteger(i) && i >= 0 && i < n));
      for (const [i, timer] of pictureTimers) if (!wanted.has(i)) {
        clearInterval(timer);
        pictureTimers.delete(i);
      }
      for (const i of wanted) if (!pictureTimers.has(i)) {
        sendPicture(i);
        pictureTimers.set(i, setInterval(() => sendPicture(i), everyMs));
      }
    });
    // PC i reports at (i / n) of each second, as PCs that connected one after another.
    const started = Date.now();
    let next = 0;
    const captions = setInterval(() => {
      if (ws.readyState !== ws.OPEN || n === 0) return;
      const due = Math.floor(((Date.now() - started) * n) / everyMs);
      for (; next < due; next++) {
        const i = next % n;
        const clock = new Date().toISOString().slice(11, 19);
        ws.send(JSON.stringify({ i, caption: `student${String(i + 1).padStart(3, "0")} · online · ${clock}` }));
      }
    }, 10);
    const feed = { close: () => ws.terminate() };
    feeds.add(feed);
    ws.on("close", () => {
      clearInterval(captions);
      for (const t of pictureTimers.values()) clearInterval(t);
      feeds.delete(feed);
    });
  });

  await new Promise((resolve, reject) => {
    http.once("error", reject);
    http.listen(0, "127.0.0.1", resolve);
  });
  const { port } = http.address();
  return {
    // `geom`: the lab screen's grid left, top, width, columns, tile height and gap (px).
    url: (n, geom) => `http://127.0.0.1:${port}/?${new URLSearchParams({
      n: String(n), ws: `ws://127.0.0.1:${port}/feed?n=${n}`, ...(geom ? { geom: geom.join(",") } : {}),
    })}`,
    close: async () => {
      for (const f of [...feeds]) f.close();
      wss.close();
      await new Promise((r) => http.close(r));
    },
  };
}
