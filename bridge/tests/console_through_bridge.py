"""A console through the bridge, with websockets as an independent client:
the hub's welcome over ws://127.0.0.1:PORT/console, then GET /health sent
with the write side shut at once. Usage: console_through_bridge.py PORT
Prints "welcome <type> <lab_fingerprint>" and "health <status line>|<body>"."""

import asyncio
import json
import socket
import sys

import websockets

PORT = int(sys.argv[1])


async def console():
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/console", origin="http://localhost:5173",
                                  ping_interval=None, open_timeout=20) as ws:
        welcome = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print("welcome", welcome["type"], welcome["lab_fingerprint"], flush=True)


def health():
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    print("health", head.split(b"\r\n")[0].decode() + "|" + body.decode(), flush=True)


asyncio.run(console())
health()
