"""Consoles of a lab, with python3-websockets as an independent client.

  lab_console.py setup HOST:PORT         the first admin, over the lab computer's own loopback
  lab_console.py through PORT            what a teacher computer's consoles meet through its
                                         bridge on 127.0.0.1:PORT
  lab_console.py welcome PORT            one console's welcome through the bridge

Prints one line per finding; exits non-zero when something went wrong."""

import asyncio
import json
import sys
from pathlib import Path

import websockets

# The bridge's own test helpers: this program meets the same bridge.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bridge" / "tests"))
from bridge_health import health  # noqa: E402

ORIGIN = "kiv://localhost"
NAME, PIN = "Ada", "482915"


def url(address):
    return f"ws://{address}/console"


async def connect(address, origin=ORIGIN):
    ws = await websockets.connect(url(address), origin=origin, max_size=None, ping_interval=None, open_timeout=20)
    welcome = json.loads(await asyncio.wait_for(ws.recv(), 20))
    return ws, welcome


async def answer(ws, request_id, seen=None):
    while True:
        event = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if event.get("request_id") == request_id:
            return event
        if seen is not None:
            seen.append(event)


async def ask(ws, seen=None, **message):
    await ws.send(json.dumps(message))
    return await answer(ws, message["request_id"], seen)


async def setup(address):
    ws, _ = await connect(address)
    event = await ask(ws, type="setup", request_id="s1", name=NAME, pin=PIN, lab_name="Lab A")
    print("setup", json.dumps(event), flush=True)
    await ws.close()
    return 0 if event["type"] == "auth" and event["result"]["ok"] else 1


async def status_of_upgrade(address, origin):
    try:
        ws, _ = await connect(address, origin)
    except websockets.exceptions.InvalidStatusCode as refused:
        return refused.status_code
    await ws.close()
    return 101


async def through(port):
    address = f"127.0.0.1:{port}"
    ws, welcome = await connect(address)
    print("welcome", welcome["type"], welcome["lab_fingerprint"], flush=True)
    auth = await ask(ws, type="login", request_id="l1", name=NAME, pin=PIN)
    print("login", "ok" if auth["type"] == "auth" and auth["result"]["ok"] else json.dumps(auth), flush=True)
    seen = []
    renamed = await ask(ws, seen, type="rename_lab", request_id="r1", name="Lab A by bridge")
    print("rename", "ok" if renamed["type"] == "done" and renamed.get("ok") else json.dumps(renamed), flush=True)
    while not any(e["type"] == "lab" for e in seen):
        seen.append(json.loads(await asyncio.wait_for(ws.recv(), 20)))
    lab = next(e for e in seen if e["type"] == "lab")
    print("lab event", json.dumps(lab.get("name", lab)), flush=True)
    audit = await ask(ws, type="audit", request_id="a1", limit=10, action="rename_lab")
    print("audit", " ".join(e["action"] for e in audit["entries"]), flush=True)
    # A logout answers nothing; the next request shows it.
    await ws.send(json.dumps({"type": "logout"}))
    await ws.send(json.dumps({"type": "audit", "request_id": "a2", "limit": 10}))
    while True:
        out = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if out["type"] == "error" or out.get("request_id") == "a2":
            break
    print("logout", "ok" if out == {"type": "error", "message": "Log in first."} else json.dumps(out), flush=True)
    await ws.close()

    ws, _ = await connect(address)
    refused = await ask(ws, type="setup", request_id="s2", name="Eve", pin="135792", lab_name="Lab E")
    print("setup", json.dumps(refused), flush=True)
    await ws.close()

    print("evil origin", await status_of_upgrade(address, "http://evil.example"), flush=True)
    print("health", health(port), flush=True)

    # One at a time: the hub takes at most 4 TLS handshakes at once from one address.
    # The hub counts a console until it has seen it close: wait for that.
    held = []
    for _ in range(8):
        for attempt in range(40):
            try:
                held.append((await connect(address))[0])
                break
            except websockets.exceptions.InvalidStatusCode as refused:
                if refused.status_code != 429 or attempt == 39:
                    raise
                await asyncio.sleep(0.25)
    print("ninth", await status_of_upgrade(address, ORIGIN), flush=True)
    for ws in held:
        await ws.close()

    # Left idle before logging in, as a sign-in screen may be.
    ws, _ = await connect(address)
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 40)
    except websockets.exceptions.ConnectionClosed as closed:
        print("idle", closed.code, closed.reason, flush=True)
    return 0


async def welcome(port):
    ws, first = await connect(f"127.0.0.1:{port}")
    print("welcome", first["type"], first["lab_fingerprint"], flush=True)
    await ws.close()
    return 0


def main():
    command, where = sys.argv[1], sys.argv[2]
    if command == "setup":
        return asyncio.run(setup(where))
    if command == "through":
        return asyncio.run(through(int(where)))
    if command == "welcome":
        return asyncio.run(welcome(int(where)))
    print("unknown command", command)
    return 2


sys.exit(main())
