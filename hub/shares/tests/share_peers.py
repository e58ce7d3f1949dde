"""Independent peers of the share tests, beside kiv-hub: a console that
offers and uploads shares and follows their events, a Python agent that
sends exact files_status frames, a raw-frame reader that speaks WebSocket
by hand over ssl to see each frame header as bytes, curl at the share door,
and kiv-sim-agent processes with their events files."""

import asyncio
import base64
import hashlib
import json
import os
import socket
import ssl
import subprocess
import time

import websockets

from console_peer import ConsolePeer, check

PIECE = 262_144
ADMIN = dict(name="Ada", pin="share-files-pin-7")


def upload_frame(share_id, index, data):
    return bytes([0x55, 1]) + bytes.fromhex(share_id) + index.to_bytes(2, "big") + data


def new_share_id():
    return os.urandom(16).hex()


class ShareConsole(ConsolePeer):
    """A signed-in admin console that keeps the devices and every share
    event it hears, by share id, in order."""

    recv_timeout = 20

    def __init__(self, ws):
        super().__init__(ws)
        self.devices = {}
        self.shares = {}

    @classmethod
    async def open(cls, url, first):
        console = await cls.connect(url)
        kind = "setup" if first else "login"
        extra = dict(lab_name="Lab F") if first else {}
        event = await console.ask(type=kind, request_id="sign-in", **ADMIN, **extra)
        assert event["type"] == "auth" and event["result"]["ok"], event
        return console

    def take(self, event):
        if event["type"] == "snapshot":
            self.devices = {d["id"]: d for d in event["devices"]}
        elif event["type"] == "device":
            self.devices[event["device"]["id"]] = event["device"]
        elif event["type"] == "share":
            self.shares.setdefault(event["share"]["id"], []).append(event["share"])
        return event

    async def recv(self):
        return self.take(await super().recv())

    async def until(self, predicate, what, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                event = self.take(json.loads(await asyncio.wait_for(self.ws.recv(), end - time.monotonic())))
            except asyncio.TimeoutError:
                break
            if predicate(event):
                return event
        check(False, f"console waited in vain for: {what}")
        return None

    async def online(self, ids, timeout=30):
        def all_online(_=None):
            return all(self.devices.get(i, {}).get("presence") == "online" for i in ids)
        if all_online():
            return True
        return await self.until(all_online, f"online: {ids}", timeout) is not None

    async def offer(self, share_id, files, targets=()):
        """files: [(name, size)]. The done answer's error, or "ok"."""
        return await self.done(type="share_files", request_id="offer-" + share_id, share_id=share_id,
                               targets=list(targets), files=[dict(name=n, size=s) for n, s in files])

    async def upload(self, share_id, contents):
        """contents: one bytes value or a callable giving pieces per file."""
        for index, data in enumerate(contents):
            for at in range(0, len(data), PIECE):
                await self.ws.send(upload_frame(share_id, index, data[at:at + PIECE]))

    async def settled(self, share_id, timeout=60):
        event = await self.until(lambda e: e["type"] == "share" and e["share"]["id"] == share_id
                                 and e["share"]["done"], f"share {share_id} done", timeout)
        return event["share"] if event else None

    def statuses(self, view):
        return {t["device_id"]: (t["status"], t["error"]) for t in view["targets"]}


def pc_tls(pc_dir):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(os.path.join(pc_dir, "ca.pem"))
    ctx.load_cert_chain(os.path.join(pc_dir, "cert.pem"), os.path.join(pc_dir, "key.pem"))
    return ctx


class PcAgent:
    """A PC on "/agent" written here: hello with the features asked, a state
    report every 3 s so that it never goes silent, and exact files_status
    frames."""

    def __init__(self, ws, device_id):
        self.ws = ws
        self.device_id = device_id
        self.texts = []
        self.beat = None

    @classmethod
    async def connect(cls, port, pc_dir, device_id, features=("files",)):
        ws = await websockets.connect(f"wss://127.0.0.1:{port}/agent", ssl=pc_tls(pc_dir),
                                      server_hostname="talvek-kiv-hub", max_size=None, ping_interval=None,
                                      compression=None)
        hello = {"type": "hello", "protocol": 1, "features": list(features),
                 "device": {"id": device_id, "hostname": "host-" + device_id, "os": "Debian 12",
                            "agent_version": "9.9.9"}}
        await ws.send(json.dumps(hello))
        welcome = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert welcome["type"] == "welcome", welcome
        agent = cls(ws, device_id)
        agent.beat = asyncio.create_task(agent._report_state())
        return agent

    async def _report_state(self):
        state = '{"type":"state","state":{"locked":false,"cpu_percent":1,"mem_used_mb":1,"mem_total_mb":2}}'
        try:
            while True:
                await self.ws.send(state)
                await asyncio.sleep(3)
        except (websockets.ConnectionClosed, asyncio.CancelledError):
            pass

    async def files_message(self, share_id, timeout=20):
        """The exact text of the files message for the share."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                text = await asyncio.wait_for(self.ws.recv(), end - time.monotonic())
            except asyncio.TimeoutError:
                break
            if isinstance(text, str) and json.loads(text).get("type") == "files" and share_id in text:
                return text
        check(False, f"{self.device_id} never got the files of {share_id}")
        return None

    async def report(self, share_id, status, error=None):
        await self.ws.send(json.dumps({"type": "files_status", "share_id": share_id, "status": status,
                                       "error": error}))

    async def close(self):
        if self.beat:
            self.beat.cancel()
        await self.ws.close()


class RawDownload:
    """One request on "/share/...", by hand: the upgrade's status and then
    each frame as the hub wrote it (FIN bit, opcode, length)."""

    def __init__(self, port, pc_dir):
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.sock = pc_tls(pc_dir).wrap_socket(raw, server_hostname="talvek-kiv-hub")
        self.pending = b""

    def request(self, path, origin=None):
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", "Host: talvek-kiv-hub", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if origin is not None:
            lines.append(f"Origin: {origin}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.pending += chunk
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
        if status == 101:
            accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
                                      .digest()).decode()
            check(f"sec-websocket-accept: {accept}".lower() in head.decode().lower(),
                  f"the upgrade's accept key {accept}: {head.decode()!r}")
        return status

    def _exact(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(max(65536, n - len(self.pending)))
            if not chunk:
                raise EOFError("the hub closed the connection")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def frame(self):
        """(fin, opcode, payload) of the next frame."""
        b0, b1 = self._exact(2)
        check(b1 & 0x80 == 0, "the hub's frames are not masked")
        length = b1 & 0x7F
        if length == 126:
            length = int.from_bytes(self._exact(2), "big")
        elif length == 127:
            length = int.from_bytes(self._exact(8), "big")
        return bool(b0 & 0x80), b0 & 0x0F, self._exact(length)

    def frames_until_close(self):
        """Every frame up to and including the close; the close is answered."""
        frames = []
        while True:
            fin, opcode, payload = self.frame()
            frames.append((fin, opcode, payload))
            if opcode == 8:
                mask = os.urandom(4)
                self.sock.sendall(bytes([0x88, 0x80]) + mask)
                return frames

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def knock(port, path, pc_dir=None, ca_dir=None, origin=None, max_time=3):
    """curl at the door: (status, body bytes)."""
    body = os.path.join(ca_dir or pc_dir, "knock-body")
    if os.path.exists(body):
        os.remove(body)
    args = ["curl", "-s", "-o", body, "-w", "%{http_code}", "--path-as-is", "--http1.1", "--max-time", str(max_time),
            "--cacert", os.path.join(ca_dir or pc_dir, "ca.pem"),
            "--resolve", f"talvek-kiv-hub:{port}:127.0.0.1",
            "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
            "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
    if pc_dir:
        args += ["--cert", os.path.join(pc_dir, "cert.pem"), "--key", os.path.join(pc_dir, "key.pem")]
    if origin is not None:
        args += ["-H", f"Origin: {origin}" if origin else "Origin;"]
    args.append(f"https://talvek-kiv-hub:{port}{path}")
    done = subprocess.run(args, capture_output=True, text=True)
    size = os.path.getsize(body) if os.path.exists(body) else 0
    return int(done.stdout or 0), size


class Sim:
    """kiv-sim-agent PCs in a process of their own, with their events file."""

    started = []  # every one, so that a scenario that broke off stops them too

    def __init__(self, binary, port, pcs, work, name, first, count=1, files=None, features="files", extra=()):
        self.events = os.path.join(work, f"sim-{name}.jsonl")
        args = [binary, "run", "--hub", f"127.0.0.1:{port}", "--state-dir", pcs, "--first", str(first),
                "--count", str(count), "--features", features, "--events", self.events, "--duration", "600"]
        if files:
            args += ["--files", files]
        args += list(extra)
        self.log = open(os.path.join(work, f"sim-{name}.out"), "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        Sim.started.append(self)

    def lines(self, event=None):
        out = []
        try:
            with open(self.events) as f:
                for line in f:
                    if line.strip():
                        parsed = json.loads(line)
                        if event is None or parsed["event"] == event:
                            out.append(parsed)
        except FileNotFoundError:
            pass
        return out

    async def until(self, event, count=1, what="", timeout=60, **fields):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = [l for l in self.lines(event) if all(l.get(k) == v for k, v in fields.items())]
            if len(got) >= count:
                return got
            await asyncio.sleep(0.05)
        check(False, f"kiv-sim-agent waited in vain for {count} {event} {fields} {what}")
        return []

    @classmethod
    def stop_all(cls):
        for started in cls.started:
            started.stop()

    def stop(self):
        if self.log.closed:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
