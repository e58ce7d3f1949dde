// The front end's own copies of playwright-core and ws (web/node_modules), so
// the bench needs no package of its own.
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const WEB = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web");
const require = createRequire(join(WEB, "package.json"));

export const { chromium } = require("playwright-core");
const ws = require("ws");
export const WebSocket = ws;
export const WebSocketServer = ws.WebSocketServer;
