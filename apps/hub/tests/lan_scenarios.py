"""Console rules for a console that is not on the hub's computer, run inside
a network namespace where 198.51.100.7 is a local address that is not
loopback. Usage: lan_scenarios.py CA_CRT PORT"""

import asyncio
import json
import ssl
import sys
import time

import websockets

CA, PORT = sys.argv[1], int(sys.argv[2])
LAN = "198.51.100.7"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def tls():
    ctx = ssl.create_default_context(cafile=CA)
    return ctx


async def connect(source):
    host = "127.0.0.1" if source == "loopback" else LAN
    kw = {} if source == "loopback" else {"local_addr": (LAN, 0)}
    ws = await websockets.connect(f"wss://{host}:{PORT}/console", ssl=tls(), server_hostname="talvek-kiv-hub",
                                  ping_interval=None, **kw)
    await asyncio.wait_for(ws.recv(), 5)
    return ws


async def answer(ws):
    while True:
        event = json.loads(await asyncio.wait_for(ws.recv(), 5))
        if event["type"] not in ("users", "lab"):
            return event


async def setup_only_from_loopback():
    ws = await connect("lan")
    await ws.send(json.dumps({"type": "setup", "request_id": "s", "name": "Ada", "pin": "correct-horse-9",
                              "lab_name": ""}))
    event = await answer(ws)
    check(event["result"]["error"] == "Set up Talvek Kiv on the teacher's computer itself first.",
          f"setup from the LAN refused: {event}")
    await ws.close()
    ws = await connect("loopback")
    await ws.send(json.dumps({"type": "setup", "request_id": "s", "name": "Ada", "pin": "correct-horse-9",
                              "lab_name": ""}))
    event = await answer(ws)
    check(event["result"]["ok"], "setup from loopback")
    await ws.close()


async def eight_per_address():
    open_ = [await connect("lan") for _ in range(8)]
    try:
        await connect("lan")
        check(False, "ninth console admitted")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 429, f"ninth console gets {e.status_code}")
    await open_[0].close()
    await asyncio.sleep(0)  # let the close reach the hub
    for _ in range(50):
        try:
            again = await connect("lan")
            break
        except websockets.InvalidStatusCode:
            await asyncio.sleep(0.1)
    else:
        again = None
    check(again is not None, "a console is admitted again after one closed")
    for ws in open_[1:] + ([again] if again else []):
        await ws.close()


async def deadline():
    ws = await connect("lan")
    start = time.monotonic()
    await ws.send(json.dumps({"type": "hello", "protocol": 1}))
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 30)
    except websockets.ConnectionClosed as closed:
        took = time.monotonic() - start
        check(closed.rcvd is not None and closed.rcvd.code == 4001 and closed.rcvd.reason == "Log in sooner.",
              f"closed with {closed.rcvd}")
        check(13.5 <= took <= 16.5, f"closed after {took:.1f} s")


async def main():
    await setup_only_from_loopback()
    await eight_per_address()
    await deadline()


asyncio.run(main())
print("failures:", len(failures))
sys.exit(1 if failures else 0)
