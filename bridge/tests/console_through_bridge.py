"""A console through the bridge, with websockets as an independent client:
the hub's welcome over ws://127.0.0.1:PORT/console, then GET /health sent
with the write side shut at once. Usage: console_through_bridge.py PORT
Prints "welcome <type> <lab_fingerprint>" and "health <status line>|<body>"."""

import asyncio
import json
import sys

import websockets

from bridge_health import health

PORT = int(sys.argv[1])


async def console():
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/console", origin="http://localhost:5173",
                                  ping_interval=None, open_timeout=20) as ws:
        welcome = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print("welcome", welcome["type"], welcome["lab_fingerprint"], flush=True)


asyncio.run(console())
print("health", health(PORT), flush=True)
