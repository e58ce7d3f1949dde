"""Black-box console scenarios against a running kiv-hub, with websockets as
an independent client. Usage: console_scenarios.py CONSOLE_PORT AGENT_PORT
Exits 0 when every scenario passed; prints each failure."""

import asyncio
import json
import socket
import ssl
import struct
import sys

import websockets

CONSOLE_PORT = int(sys.argv[1])
AGENT_PORT = int(sys.argv[2])
URL = f"ws://127.0.0.1:{CONSOLE_PORT}/console"
ORIGIN = "http://localhost:5173"
PIN = "correct-horse-9"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


async def connect(**kw):
    kw.setdefault("origin", ORIGIN)
    ws = await websockets.connect(URL, max_size=None, ping_interval=None, **kw)
    welcome = await asyncio.wait_for(ws.recv(), 5)
    return ws, welcome


async def send(ws, **message):
    await ws.send(json.dumps(message))


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 5))


async def recv_answer(ws):
    """The next event that is not a hub-wide broadcast of accounts or name."""
    while True:
        event = await recv(ws)
        if event["type"] not in ("users", "lab"):
            return event


async def recv_until(ws, type_):
    while True:
        event = await recv(ws)
        if event["type"] == type_:
            return event


async def no_answer(ws):
    """A sentinel hello of another version is answered; anything before it
    would have been an answer to the request under test."""
    await send(ws, type="hello", protocol=7)
    event = await recv_answer(ws)
    if event != {"type": "error", "message": "console speaks protocol 7; this hub speaks 1"}:
        print("got", event)
        return False
    return True


async def closed_without_answer(ws):
    try:
        while True:
            event = json.loads(await asyncio.wait_for(ws.recv(), 5))
            if event["type"] not in ("lab", "users"):
                return False
    except websockets.ConnectionClosed:
        return True


def http_get(port, path, use_tls=False):
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    conn = raw
    if use_tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = ctx.wrap_socket(raw)
    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data = b""
    while True:
        try:
            chunk = conn.recv(4096)
        except (ssl.SSLError, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    conn.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    return status, headers, body


async def welcome_and_hello():
    ws, welcome = await connect()
    check(list(json.loads(welcome).keys()) == ["type", "protocol", "lab_name", "needs_setup", "lab_fingerprint", "version"],
          "welcome keys in order")
    w = json.loads(welcome)
    check(w["protocol"] == 1 and w["version"] == "0.1.10" and w["needs_setup"] is True, "welcome values")
    check(len(w["lab_fingerprint"]) == 39 and w["lab_fingerprint"].count(" ") == 7, "short fingerprint form")
    check(welcome.startswith('{"type":"welcome","protocol":1,"lab_name":"Computer Lab 1","needs_setup":true,'),
          "welcome bytes")
    await send(ws, type="hello", protocol=1)
    check(await no_answer(ws), "hello 1 has no answer")
    await send(ws, type="hello", protocol=2)
    check(await recv(ws) == {"type": "error", "message": "console speaks protocol 2; this hub speaks 1"}, "hello 2")
    await send(ws, type="watch", devices=[])
    check(await recv(ws) == {"type": "error", "message": "Log in first."}, "watch before sign-in")
    await send(ws, type="set_room", request_id="r", rows=3, cols=3)
    check(await recv(ws) == {"type": "error", "message": "Log in first."}, "request before sign-in")
    await send(ws, type="login", request_id="l1", name="nobody", pin="whatever-1")
    event = await recv(ws)
    check(event["type"] == "auth" and event["result"]["error"] == "Name or PIN is not right.", "unknown name")
    await ws.close()


async def binary_before_sign_in():
    ws, _ = await connect()
    await ws.send(b"\x53\x01")
    check(await closed_without_answer(ws), "binary frame before sign-in closes")


async def setup_refusals_and_success():
    ws, _ = await connect()
    refusals = [
        ({"name": "", "pin": PIN, "lab_name": ""}, "Enter a name of up to 40 characters."),
        ({"name": "Ada", "pin": "12345", "lab_name": ""}, "Use a PIN or password of at least 6 characters."),
        ({"name": "Ada", "pin": PIN, "lab_name": "x" * 61}, "Enter a lab name of up to 60 characters."),
    ]
    for fields, text in refusals:
        await send(ws, type="setup", request_id="s", **fields)
        event = await recv(ws)
        check(event == {"type": "auth", "request_id": "s",
                        "result": {"ok": False, "error": text, "user": None, "token": None}}, f"setup refused: {text}")
    await send(ws, type="setup", request_id="s1", name=" Ada ", pin=PIN, lab_name="Lab A")
    seen = []
    auth = None
    while "usage" not in seen:
        event = await recv(ws)
        if event["type"] == "auth":
            auth = event
        seen.append(event["type"])
    # Broadcasts of the accounts and the name may come in between; the admin's
    # own users reply is the one right after pairing.
    order = [t for i, t in enumerate(seen) if t not in ("users", "lab") or (i > 0 and seen[i - 1] == "pairing")]
    check(order == ["auth", "snapshot", "room", "presenting", "class", "pairing", "users", "update", "usage"],
          f"setup reply order {order}")
    check(auth["result"]["user"] == {"name": "Ada", "role": "admin"} and len(auth["result"]["token"]) == 64,
          "setup signs in the trimmed name")
    await send(ws, type="check_update", request_id="cu")
    event = await recv_until(ws, "update")
    check(event["request_id"] == "cu" and event["offer"] is None and event["folder"].endswith("updates"),
          "check_update")
    await send(ws, type="command", request_id="c1", targets=[],
               action={"kind": "update", "manifest": "{}", "signature": "00"})
    event = await recv_until(ws, "command_result")
    check(event["result"] == {"request_id": "c1", "action": "update", "sent": 0, "ok": 0,
                              "failed": [{"device_id": "*", "error": "Updates come from Settings \u2192 Student PCs."}]},
          "command update refused")
    await send(ws, type="setup", request_id="s2", name="Bob", pin=PIN, lab_name="")
    event = await recv_until(ws, "auth")
    check(event["result"]["error"] == "This lab is already set up. Log in instead.", "second setup refused")
    await ws.close()
    return auth["result"]["token"]


async def login_resume_logout(token):
    ws, welcome = await connect()
    check(json.loads(welcome)["needs_setup"] is False and json.loads(welcome)["lab_name"] == "Lab A",
          "welcome after setup")
    await send(ws, type="login", request_id="l", name=" ADA ", pin=PIN)
    event = await recv_until(ws, "auth")
    check(event["result"]["ok"] and event["result"]["user"]["name"] == "Ada", "login ' ADA ' gives the stored name")
    await send(ws, type="resume", request_id="r", token=token)
    event = await recv_until(ws, "auth")
    check(event["result"]["token"] == token, "resume gives the same token")
    await recv_until(ws, "usage")
    await send(ws, type="logout")
    answered = await no_answer(ws)
    check(answered, "logout answers nothing")
    await send(ws, type="watch", devices=[])
    check(await recv_answer(ws) == {"type": "error", "message": "Log in first."}, "after logout")
    await send(ws, type="resume", request_id="r2", token=token)
    event = await recv_until(ws, "auth")
    check(event["result"]["error"] == "Your session ended. Log in again.", "token gone after logout")
    await ws.close()


def data_segments_in(ws):
    """Segments with data that the client's TCP has received so far."""
    sock = ws.transport.get_extra_info("socket")
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return struct.unpack_from("I", info, 152)[0]  # tcpi_data_segs_in


async def pipelined_requests():
    """Requests a console sends together are answered together: ten in one
    write give ten answers, in order, in one segment (the hub sends with
    TCP_NODELAY, so answers sent one by one arrive as ten)."""
    ws, _ = await connect()
    await send(ws, type="login", request_id="l", name="Ada", pin=PIN)
    await recv_until(ws, "usage")
    await asyncio.sleep(0.2)  # broadcasts of the sign-in have come
    frames = b""
    for i in range(10):
        payload = json.dumps({"type": "audit", "request_id": f"p{i}", "limit": 1, "offset": 0}).encode()
        frames += bytes([0x81, 0x80 | len(payload)]) + b"\0\0\0\0" + payload  # masked with a zero key
    before = data_segments_in(ws)
    ws.transport.write(frames)
    ids = [(await recv_until(ws, "audit"))["request_id"] for _ in range(10)]
    check(ids == [f"p{i}" for i in range(10)], f"pipelined answers in order: {ids}")
    segments = data_segments_in(ws) - before
    check(segments <= 2, f"ten pipelined answers arrived in {segments} segments")
    await ws.close()


async def lockout():
    ws, _ = await connect()
    for i in range(5):
        await send(ws, type="login", request_id=f"w{i}", name="Ada", pin="wrong-pin-1")
        event = await recv_until(ws, "auth")
        check(event["result"]["error"] == "Name or PIN is not right.", f"wrong pin {i}")
    await send(ws, type="login", request_id="w5", name="Ada", pin=PIN)
    event = await recv_until(ws, "auth")
    check(event["result"]["error"] == "Too many wrong PINs. Try again in 5 min.", "locked out")
    await ws.close()


async def origins():
    table = [
        ("http://localhost:5173", True),
        ("http://LOCALHOST:5173", False),
        ("http://localhost:5174", False),
        ("null", False),
        (None, True),
        # Bytes outside visible ASCII cannot be compared: refused as unknown
        # (controls and DEL never reach the route: the HTTP parser answers 400).
        ("http://caf\xe9.example", False),
        ("\xff", False),
        ("http://localhost:5173\xff", False),
        ("http://local\thost:5173", False),
    ]
    for origin, admitted in table:
        headers = {}
        try:
            if origin is not None and any(not " " <= c <= "~" for c in origin):
                # websockets would refuse to send it; a raw request does.
                raw = socket.create_connection(("127.0.0.1", CONSOLE_PORT), timeout=5)
                raw.sendall(b"GET /console HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            b"Origin: " + origin.encode("latin-1") + b"\r\n\r\n")
                status = int(raw.recv(4096).split(b" ")[1])
                raw.close()
                check(status == (101 if admitted else 403), f"origin {origin!r}: {status}")
                continue
            ws = await websockets.connect(URL, origin=origin, ping_interval=None) if origin else \
                await websockets.connect(URL, ping_interval=None)
            await ws.close()
            check(admitted, f"origin {origin!r} admitted")
        except websockets.InvalidStatusCode as e:
            check(not admitted and e.status_code == 403, f"origin {origin!r} refused with {e.status_code}")


async def many_loopback_consoles():
    sockets = [await connect() for _ in range(20)]
    check(len(sockets) == 20, "20 loopback consoles admitted")
    for ws, _ in sockets:
        await ws.close()


async def malformed_frames():
    frames = [
        "x" * 65537,
        "not json",
        json.dumps({"type": "Hello", "protocol": 1}),
        json.dumps({"type": "no_such_request"}),
        '{"type":"hello","protocol":1,"protocol":1}',
        json.dumps({"type": "login", "request_id": "x", "name": "a"}),
        json.dumps({"type": "hello", "protocol": "1"}),
    ]
    for frame in frames:
        ws, _ = await connect()
        await ws.send(frame)
        check(await closed_without_answer(ws), f"malformed frame closes: {frame[:40]}")


def http_answers():
    for port, tls in ((CONSOLE_PORT, False), (AGENT_PORT, True)):
        status, headers, body = http_get(port, "/health", tls)
        check(status == 200 and body == b"ok" and headers.get("connection") == "close", f"health on {port}")
    status, headers, _ = http_get(CONSOLE_PORT, "/console")
    check(status == 400 and headers.get("connection") == "close", f"plain GET /console gives {status}")
    status, headers, _ = http_get(CONSOLE_PORT, "/nowhere")
    check(status == 404 and headers.get("connection") == "close", f"unknown path gives {status}")


async def main():
    http_answers()
    await welcome_and_hello()
    await binary_before_sign_in()
    await origins()
    await many_loopback_consoles()
    await malformed_frames()
    token = await setup_refusals_and_success()
    await login_resume_logout(token)
    await pipelined_requests()
    await lockout()


asyncio.run(main())
print("failures:", len(failures))
sys.exit(1 if failures else 0)
