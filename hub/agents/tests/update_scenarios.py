"""Black-box signed-update scenarios against a running kiv-hub started with
--updates-dir and --trust-update-key: an admin console, kiv-sim-agent PCs
reporting the agent versions 1.0, 1.2 and 1.2.0, an independent download
peer (websockets over ssl with a certificate of the lab) and curl at the
door of "/update/{sha256}", and packages changed after the scan.

Usage: update_scenarios.py CONSOLE_PORT AGENT_PORT PC_DIR REVOKED_DIR FLEET_DIR
                           SIM_AGENT WORK_DIR UPDATES_DIR KEY_HEX SIGN_KEY
PC_DIR and REVOKED_DIR hold key.pem, cert.pem and ca.pem of "pc-py" and of a
PC whose certificate was revoked; FLEET_DIR the folders of pc-001 to pc-004.
SIGN_KEY is the private key (PEM) whose public half is KEY_HEX: the script
signs a newer manifest with openssl. Exits 0 when every scenario passed."""

import asyncio
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import time

import websockets

from console_peer import DeviceConsole, check, failures

CONSOLE_PORT = int(sys.argv[1])
AGENT_PORT = int(sys.argv[2])
PC_DIR = sys.argv[3]
REVOKED_DIR = sys.argv[4]
FLEET_DIR = sys.argv[5]
SIM_AGENT = sys.argv[6]
WORK_DIR = sys.argv[7]
UPDATES_DIR = sys.argv[8]
KEY_HEX = sys.argv[9]
SIGN_KEY = sys.argv[10]
CONSOLE_URL = f"ws://127.0.0.1:{CONSOLE_PORT}/console"
ORIGIN = "http://localhost:5173"
HUB_NAME = "talvek-kiv-hub"


def package_sha():
    with open(os.path.join(UPDATES_DIR, "talvek-kiv-agent-1.2-x86_64.pkg.tar.zst"), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pc_tls(folder):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(os.path.join(folder, "ca.pem"))
    ctx.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    return ctx


async def raw_answer(console, message):
    """Sends a request and returns the text of the event carrying its id."""
    await console.ws.send(json.dumps(message))
    end = time.monotonic() + 20
    while time.monotonic() < end:
        text = await asyncio.wait_for(console.ws.recv(), 20)
        event = console.take(text)
        if event.get("request_id") == message["request_id"]:
            return text
    return None


async def update_pcs(console, request_id, targets=()):
    await console.send(type="update_pcs", request_id=request_id, targets=list(targets))
    event = await console.until(lambda e: e["type"] == "command_result" and e["result"]["request_id"] == request_id,
                                f"command_result {request_id}", 30)
    return event["result"] if event else None


class Group:
    """One kiv-sim-agent process playing one PC with the given version."""

    def __init__(self, number, version, *options, key=KEY_HEX):
        self.events = os.path.join(WORK_DIR, f"pc-{number:03d}.events")
        self.out = open(os.path.join(WORK_DIR, f"pc-{number:03d}.out"), "w")
        self.proc = subprocess.Popen(
            [SIM_AGENT, "run", "--hub", f"127.0.0.1:{AGENT_PORT}", "--state-dir", FLEET_DIR, "--first", str(number),
             "--count", "1", "--state-every", "0", "--duration", "120", "--stdin-commands", "--events", self.events,
             "--agent-version", version, "--trust-update-key", key, *options],
            stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT, text=True)

    def stop(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            code = self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.out.close()
        return code

    def event_lines(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events) as f:
            return [json.loads(line) for line in f if line.strip()]

    async def wait_for(self, predicate, what, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [e for e in self.event_lines() if predicate(e)]
            if found:
                return found[0]
            await asyncio.sleep(0.05)
        check(False, f"waited in vain for: {what}")
        return None


def version_of(devices, device_id):
    device = devices.get(device_id)
    return device["agent_version"] if device and device["presence"] == "online" else None


async def offer_and_fan_out(console, sha):
    text = await raw_answer(console, {"type": "check_update", "request_id": "u"})
    expected = ('{"type":"update","request_id":"u","offer":{"version":"1.2","size":262145,"talvek":false},'
                '"folder":' + json.dumps(UPDATES_DIR) + "}")
    check(text == expected, f"check_update answers exactly {expected}, got {text}")

    groups = [Group(1, "1.0", "--install-updates"), Group(2, "1.2"), Group(3, "1.2.0")]
    try:
        want = {"pc-001": "1.0", "pc-002": "1.2", "pc-003": "1.2.0"}
        check(await console.until_devices(lambda d: all(version_of(d, pc) == v for pc, v in want.items()),
                                          "three PCs online with their versions", 60), "three PCs online")
        result = await update_pcs(console, "p1")
        check(result == {"request_id": "p1", "action": "update", "sent": 1, "ok": 1, "failed": []},
              f"update_pcs sends to pc-001 only: {result}")
        downloaded = await groups[0].wait_for(lambda e: e["event"] == "update_downloaded", "pc-001 downloads")
        check(downloaded is not None and downloaded["ok"] is True and downloaded["bytes"] == 262145 and
              downloaded["frames"] == 2 and downloaded["sha256"] == sha and downloaded["error"] is None,
              f"pc-001's download: {downloaded}")
        for group in groups[1:]:
            check(not [e for e in group.event_lines() if e["event"] in ("update_downloaded", "received") and
                       e.get("action") == "update"], "PCs with the version get no update command")
        # Installed: pc-001 comes back with the manifest's version.
        check(await console.until_devices(lambda d: version_of(d, "pc-001") == "1.2", "pc-001 reports 1.2", 60),
              "pc-001 reconnects with 1.2")
        result = await update_pcs(console, "p2")
        check(result == {"request_id": "p2", "action": "update", "sent": 0, "ok": 0,
                         "failed": [{"device_id": "*", "error": "Every online PC already has this version."}]},
              f"second update_pcs: {result}")

        # A PC that trusts another key refuses the update and fetches nothing.
        stranger = Group(4, "1.0", key=os.urandom(32).hex())
        groups.append(stranger)
        check(await console.until_devices(lambda d: version_of(d, "pc-004") == "1.0", "pc-004 online", 60),
              "pc-004 online")
        result = await update_pcs(console, "p3", ["pc-004"])
        check(result == {"request_id": "p3", "action": "update", "sent": 1, "ok": 0,
                         "failed": [{"device_id": "pc-004", "error": "update is not signed by a trusted key"}]},
              f"update_pcs to a PC that does not trust the key: {result}")
        check(not [e for e in stranger.event_lines() if e["event"] == "update_downloaded"],
              "nothing is downloaded without a trusted signature")
    finally:
        for group in groups:
            check(group.stop() == 0, f"{group.events} exits 0")


async def independent_download(sha):
    """Frame sizes and the close code a websockets peer sees."""
    sizes = []
    code = None
    async with websockets.connect(f"wss://127.0.0.1:{AGENT_PORT}/update/{sha}", ssl=pc_tls(PC_DIR),
                                  server_hostname=HUB_NAME, max_size=None, ping_interval=None,
                                  compression=None) as ws:
        try:
            while True:
                frame = await asyncio.wait_for(ws.recv(), 20)
                check(isinstance(frame, bytes), "binary frames only")
                sizes.append(len(frame))
        except websockets.ConnectionClosed:
            code = ws.close_code
    check(sizes == [262144, 1], f"frames of 262,144 and 1 bytes, got {sizes}")
    check(code == 1005, f"a close frame without a code (1005), got {code}")


def curl(path, folder=None, origin=False, upgrade=True):
    """The status and the body's length of one request at the door."""
    body = os.path.join(WORK_DIR, "curl-body")
    command = ["curl", "-s", "--http1.1", "--max-time", "10", "--cacert", os.path.join(PC_DIR, "ca.pem"),
               "--resolve", f"{HUB_NAME}:{AGENT_PORT}:127.0.0.1", "-o", body, "-w", "%{http_code}"]
    if upgrade:
        command += ["-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                    "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
    if folder:
        command += ["--cert", os.path.join(folder, "cert.pem"), "--key", os.path.join(folder, "key.pem")]
    if origin:
        command += ["-H", "Origin: http://localhost:5173"]
    command.append(f"https://{HUB_NAME}:{AGENT_PORT}{path}")
    out = subprocess.run(command, capture_output=True, text=True, timeout=20)
    size = os.path.getsize(body) if os.path.exists(body) else -1
    return out.stdout.strip(), size


def door(sha):
    rows = [
        ("no certificate", f"/update/{sha}", None, False, True, "403"),
        ("revoked certificate", f"/update/{sha}", REVOKED_DIR, False, True, "403"),
        ("an Origin header", f"/update/{sha}", PC_DIR, True, True, "403"),
        ("upper case", f"/update/{sha.upper()}", PC_DIR, False, True, "404"),
        ("63 hex digits", f"/update/{sha[:63]}", PC_DIR, False, True, "404"),
        ("a path", "/update/..%2F..%2Fhub.db", PC_DIR, False, True, "404"),
        ("not hex", "/update/" + "z" * 64, PC_DIR, False, True, "404"),
    ]
    for name, path, folder, origin, upgrade, status in rows:
        got, size = curl(path, folder, origin, upgrade)
        check(got == status and size == 0, f"{name}: {status} with an empty body, got {got} ({size} bytes)")
    got, _ = curl(f"/update/{sha}", PC_DIR, upgrade=False)
    check(got in ("400", "426"), f"not an upgrade: the WebSocket refusal, got {got}")


def open_upgrade(path):
    """A raw upgrade that reads the 101 and then nothing at all."""
    raw = socket.create_connection(("127.0.0.1", AGENT_PORT), timeout=10)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conn = pc_tls(PC_DIR).wrap_socket(raw, server_hostname=HUB_NAME)
    conn.sendall((f"GET {path} HTTP/1.1\r\nHost: {HUB_NAME}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(1)
        if not chunk:
            break
        head += chunk
    return conn, head.split(b"\r\n", 1)[0].decode(errors="replace")


def sign_newer_offer():
    """A 1.3 package of 32 MiB, signed by openssl: the offer a later scan makes."""
    package = os.path.join(UPDATES_DIR, "talvek-kiv-agent-1.3-x86_64.pkg.tar.zst")
    size = 32 * 1024 * 1024
    with open(package, "wb") as f:
        f.write(b"\x01" * size)
    with open(package, "rb") as f:
        sha = hashlib.sha256(f.read()).hexdigest()
    manifest = os.path.join(UPDATES_DIR, "b.manifest.json")
    with open(manifest, "w") as f:
        f.write(json.dumps({"name": "talvek-kiv-agent", "version": "1.3", "arch": "x86_64",
                            "file": os.path.basename(package), "size": size, "sha256": sha}))
    signed = subprocess.run(f"openssl pkeyutl -sign -inkey {SIGN_KEY} -rawin -in {manifest} | base64 -w0",
                            shell=True, capture_output=True, text=True)
    with open(manifest + ".sig", "w") as f:
        f.write(signed.stdout + "\n")
    return sha


async def a_later_offer_and_the_fifth_download(console, old_sha):
    new_sha = sign_newer_offer()
    text = await raw_answer(console, {"type": "check_update", "request_id": "u2"})
    check(text is not None and '"version":"1.3"' in text, f"the scan offers 1.3: {text}")
    got, size = curl(f"/update/{old_sha}", PC_DIR)
    check(got == "404" and size == 0, f"the older offer's SHA-256: 404, got {got}")
    # Four downloads of one PC that never read: the first holds the PC's
    # turn, the others wait for it; the fifth is refused.
    held = []
    try:
        for _ in range(4):
            conn, status = open_upgrade(f"/update/{new_sha}")
            held.append(conn)
            check(" 101 " in status, f"a download is upgraded: {status}")
        got, size = curl(f"/update/{new_sha}", PC_DIR)
        check(got == "429" and size == 0, f"a fifth download of one PC: 429 with an empty body, got {got}")
        got, size = curl(f"/update/{new_sha}", REVOKED_DIR)
        check(got == "403", f"the revoked PC still gets 403, got {got}")
    finally:
        for conn in held:
            conn.close()
    return new_sha


async def received_download(sha):
    """The bytes a websockets peer gets and the close code it sees."""
    got = 0
    async with websockets.connect(f"wss://127.0.0.1:{AGENT_PORT}/update/{sha}", ssl=pc_tls(PC_DIR),
                                  server_hostname=HUB_NAME, max_size=None, ping_interval=None,
                                  compression=None) as ws:
        try:
            while True:
                got += len(await asyncio.wait_for(ws.recv(), 30))
        except websockets.ConnectionClosed:
            pass
    return got, ws.close_code


async def changed_packages(console, new_sha, old_sha):
    """A package swapped after the scan (same size, other bytes), then one
    replaced by a symlink to its own copy: neither reaches the PC whole, and
    the scan that follows stops offering it."""
    package = os.path.join(UPDATES_DIR, "talvek-kiv-agent-1.3-x86_64.pkg.tar.zst")
    size = os.path.getsize(package)
    swapped = package + ".new"
    with open(swapped, "wb") as f:
        f.write(b"\x01" * (size - 1) + b"\x02")
    os.replace(swapped, package)
    got, code = await received_download(new_sha)
    check(got < size and code != 1005, f"a swapped package is not served whole: {got} of {size} bytes, close {code}")
    text = await raw_answer(console, {"type": "check_update", "request_id": "u3"})
    check(text is not None and '"version":"1.3"' not in text and '"version":"1.2"' in text,
          f"the swapped package is no longer offered: {text}")

    package = os.path.join(UPDATES_DIR, "talvek-kiv-agent-1.2-x86_64.pkg.tar.zst")
    copy = os.path.join(WORK_DIR, "package-copy")
    os.replace(package, copy)
    os.symlink(copy, package)
    got, code = await received_download(old_sha)
    check(got == 0 and code != 1005, f"a symlinked package is refused: {got} bytes, close {code}")
    text = await raw_answer(console, {"type": "check_update", "request_id": "u4"})
    check(text is not None and '"version":"1.2"' not in text, f"the symlinked package is not offered: {text}")


async def main():
    console = await DeviceConsole.open(CONSOLE_URL, ORIGIN, first=True, pin="update-pin-7", lab="Updates Lab")
    sha = package_sha()
    await offer_and_fan_out(console, sha)
    await independent_download(sha)
    door(sha)
    new_sha = await a_later_offer_and_the_fifth_download(console, sha)
    await changed_packages(console, new_sha, sha)
    await console.ws.close()


asyncio.run(main())
print("failures:", len(failures), flush=True)
sys.exit(1 if failures else 0)
