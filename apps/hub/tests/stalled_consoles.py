"""Signed-in consoles that stop reading: each fills the hub's queues with
requests whose answers it never reads. Usage: stalled_consoles.py CONSOLE_PORT N
Prints "stalled" once every console has sent its flood or the hub stopped
taking it, then keeps the connections open until killed."""

import asyncio
import json
import socket
import sys

import websockets

PORT = int(sys.argv[1])
COUNT = int(sys.argv[2])
PIN = "stalled-pin-6"


async def signed_in(first):
    # A small receive buffer, so the hub's writes block within a few answers.
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", PORT))
    ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/console", sock=sock, max_size=None, ping_interval=None,
                                  origin="http://localhost:5173")
    await asyncio.wait_for(ws.recv(), 10)
    if first:
        request = {"type": "setup", "request_id": "in", "name": "Ada", "pin": PIN, "lab_name": "Lab S"}
    else:
        request = {"type": "login", "request_id": "in", "name": "Ada", "pin": PIN}
    await ws.send(json.dumps(request))
    while True:
        event = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if event.get("type") == "auth" and event.get("request_id") == "in":
            if not event["result"]["ok"]:
                sys.exit(f"sign-in refused: {event}")
            return ws


async def flood(ws):
    """Requests with long answers and changes broadcast to every console,
    until the hub stops reading this console."""
    for k in range(3000):
        for request in ({"type": "audit", "request_id": f"a{k}", "limit": 100},
                        {"type": "rename_lab", "request_id": f"r{k}", "name": f"Lab {k}"}):
            try:
                await asyncio.wait_for(ws.send(json.dumps(request)), 2)
            except asyncio.TimeoutError:
                return


async def main():
    consoles = [await signed_in(i == 0) for i in range(COUNT)]
    await asyncio.gather(*(flood(ws) for ws in consoles))
    print("stalled", flush=True)
    await asyncio.sleep(3600)


asyncio.run(main())
