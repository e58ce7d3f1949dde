"""Wrong PINs from many addresses against kiv-hub --console-tls, run in two
network namespaces joined by one veth pair: the hub's side has 198.51.100.1,
2001:db8:1::1/64 and 2001:db8:2::1/64; the consoles' side 198.51.100.10-12,
twenty addresses of 2001:db8:1::/64 (::10 to ::23) and 2001:db8:2::10.

Usage:
  throttle_scenarios.py setup CA_CRT PORT   (hub's side: the first admin over ::1)
  throttle_scenarios.py lan CA_CRT PORT     (consoles' side)
  throttle_scenarios.py audit HUB_DB        (after the hub stopped)"""

import asyncio
import json
import sqlite3
import ssl
import sys
import time

import websockets

WRONG = "Name or PIN is not right."
LOCKED = "Too many wrong PINs. Try again in 5 min."
PIN = "ada-right-8812"
SLASH64 = [f"2001:db8:1::{host:x}" for host in range(0x10, 0x24)]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def tls(ca):
    return ssl.create_default_context(cafile=ca)


async def connect(ca, port, source):
    """A console from `source`, to the hub's address of the same family."""
    hub = "[::1]" if source == "::1" else "198.51.100.1" if "." in source else (
        "[2001:db8:2::1]" if source.startswith("2001:db8:2:") else "[2001:db8:1::1]")
    kw = {} if source == "::1" else {"local_addr": (source, 0)}
    # The link may still be coming up when the first console dials.
    for attempt in range(50):
        try:
            ws = await websockets.connect(f"wss://{hub}:{port}/console", ssl=tls(ca), server_hostname="talvek-kiv-hub",
                                          ping_interval=None, max_size=None, **kw)
            break
        except OSError:
            if attempt == 49:
                raise
            await asyncio.sleep(0.1)
    await asyncio.wait_for(ws.recv(), 10)  # welcome
    return ws


async def login(ws, request_id, name, pin):
    await ws.send(json.dumps({"type": "login", "request_id": request_id, "name": name, "pin": pin}))
    while True:
        event = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if event["type"] == "auth" and event["request_id"] == request_id:
            result = event["result"]
            return "ok" if result["ok"] else result["error"]


def expected(count):
    return [WRONG] * min(5, count) + [LOCKED] * max(0, count - 5)


async def in_turns(ca, port, name, addresses, rounds):
    consoles = [await connect(ca, port, a) for a in addresses]
    got = []
    for r in range(rounds):
        for i, ws in enumerate(consoles):
            got.append(await login(ws, f"r{r}-{i}", name, "wrong-pin-00"))
    for ws in consoles:
        await ws.close()
    return got


async def setup(ca, port):
    ws = await connect(ca, port, "::1")
    await ws.send(json.dumps({"type": "setup", "request_id": "s", "name": "Ada", "pin": PIN, "lab_name": ""}))
    while True:
        event = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if event["type"] == "auth":
            check(event["result"]["ok"], f"setup over ::1: {event}")
            break
    await ws.close()


async def slash64_is_one_address(ca, port):
    got = await in_turns(ca, port, "Ada", SLASH64, 5)
    check(got == expected(100), f"20 addresses of one /64 locked after the first 5: {got}")
    # Another /64 counts apart, and its right PIN signs in.
    ws = await connect(ca, port, "2001:db8:2::10")
    check(await login(ws, "o1", "Ada", "wrong-pin-00") == WRONG, "another /64 counts apart")
    check(await login(ws, "o2", "Ada", PIN) == "ok", "the right PIN from another /64")
    await ws.close()


async def unknown_name_answers_like_a_known_one(ca, port):
    known = await in_turns(ca, port, "Ada", ["198.51.100.11"], 7)
    unknown = await in_turns(ca, port, "Nobody", ["198.51.100.10"], 7)
    check(known == expected(7), f"known name from one IPv4 address: {known}")
    check(unknown == known, f"unknown name answers as the known one: {unknown}")


async def deadline_while_checks_are_busy(ca, port):
    """Logins back to back, each a real check: closed at 15 s all the same."""
    ws = await connect(ca, port, "198.51.100.12")
    start = time.monotonic()
    for i in range(1000):
        await ws.send(json.dumps({"type": "login", "request_id": f"f{i}", "name": f"Flood{i}",
                                  "pin": "wrong-pin-00"}))
    answers = 0
    try:
        while True:
            event = json.loads(await asyncio.wait_for(ws.recv(), 60))
            answers += event["type"] == "auth"
    except websockets.ConnectionClosed as closed:
        took = time.monotonic() - start
        check(closed.rcvd is not None and closed.rcvd.code == 4001 and closed.rcvd.reason == "Log in sooner.",
              f"closed with {closed.rcvd}")
        check(13.5 <= took <= 16.5, f"closed after {took:.1f} s ({answers} answers)")
        check(answers < 1000, f"{answers} answers before the close")


async def lan(ca, port):
    await slash64_is_one_address(ca, port)
    await unknown_name_answers_like_a_known_one(ca, port)
    await deadline_while_checks_are_busy(ca, port)


def audit(hub_db):
    conn = sqlite3.connect(hub_db, timeout=5)
    rows = conn.execute("SELECT targets, detail FROM audit WHERE action = 'lockout' ORDER BY id").fetchall()
    conn.close()
    want = [("Ada", "5 wrong PINs from 2001:db8:1::14; locked for 5 minutes"),
            ("Ada", "5 wrong PINs from 198.51.100.11; locked for 5 minutes")]
    check(rows == want, f"lockout entries keep the address as seen, none for Nobody: {rows}")


def main():
    mode = sys.argv[1]
    if mode == "setup":
        asyncio.run(setup(sys.argv[2], int(sys.argv[3])))
    elif mode == "lan":
        asyncio.run(lan(sys.argv[2], int(sys.argv[3])))
    else:
        audit(sys.argv[2])
    print("failures:", len(failures), flush=True)
    sys.exit(1 if failures else 0)


main()
