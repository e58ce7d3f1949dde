"""An independent console on "/console" for the scenario scripts: replies
told from broadcasts, and the sentinel that proves nothing else is coming;
an admin console that keeps what it hears of the PCs (agent link), and one
that numbers its requests and reads events as a stream (pairing)."""

import asyncio
import json
import sqlite3
import time

import websockets

# Expectations that failed; a script goes on after one and exits non-zero.
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)
    return condition


def exit_status():
    print("failures:", len(failures), flush=True)
    return 1 if failures else 0


def run_sql(hub_db, sql):
    """A SELECT's rows, or None after running `sql` as a script."""
    conn = sqlite3.connect(hub_db, timeout=5)
    try:
        if sql.lstrip().upper().startswith("SELECT"):
            return conn.execute(sql).fetchall()
        conn.executescript(sql)
        conn.commit()
        return None
    finally:
        conn.close()


# The answer to a hello with the wrong protocol: the sentinel.
SENTINEL = {"type": "error", "message": "console speaks protocol 2; this hub speaks 1"}


class ConsolePeer:
    # A deadline for answers, not a speed check: a sign-in's Argon2 work on a
    # loaded two-core runner can take several seconds.
    recv_timeout = 30

    def __init__(self, ws):
        self.ws = ws
        self.seen = []  # broadcast events read while waiting for answers

    @classmethod
    async def connect(cls, url):
        ws = await websockets.connect(url, max_size=None, ping_interval=None)
        await asyncio.wait_for(ws.recv(), 5)
        return cls(ws)

    async def send(self, **message):
        await self.ws.send(json.dumps(message))

    async def recv(self):
        return json.loads(await asyncio.wait_for(self.ws.recv(), self.recv_timeout))

    async def answer(self, request_id):
        """The reply carrying request_id; broadcasts in between are kept."""
        while True:
            event = await self.recv()
            if event.get("request_id") == request_id or event["type"] in ("signed_out", "error"):
                return event
            self.seen.append(event)

    async def ask(self, **message):
        await self.send(**message)
        return await self.answer(message["request_id"])

    async def done(self, **message):
        event = await self.ask(**message)
        return event.get("error") if event.get("ok") is False else ("ok" if event.get("ok") else event)

    async def _quiet_once(self):
        """Everything up to the sentinel's answer, which must come."""
        await self.send(type="hello", protocol=2)
        events = []
        while True:
            event = await self.recv()
            if event == SENTINEL:
                return events
            events.append(event)

    async def quiet(self):
        """Two sentinel rounds: a broadcast made before the first sentinel may
        leave in the same pass of the push task as its answer, in either
        order; it always leaves before the second answer."""
        first = await self._quiet_once()
        return first + await self._quiet_once()


class DeviceConsole(ConsolePeer):
    """A signed-in admin console that keeps what it hears of the PCs."""

    def __init__(self, ws):
        super().__init__(ws)
        self.devices = {}
        self.results = []
        self.raw_results = []

    @classmethod
    async def open(cls, url, origin, first, pin, lab):
        ws = await websockets.connect(url, origin=origin, max_size=None, ping_interval=None)
        await asyncio.wait_for(ws.recv(), 10)
        console = cls(ws)
        if first:
            await console.send(type="setup", request_id="s1", name="Ada", pin=pin, lab_name=lab)
        else:
            await console.send(type="login", request_id="l1", name="Ada", pin=pin)
        await console.until(lambda e: e["type"] == "usage", "signed in")
        return console

    def take(self, text):
        event = json.loads(text)
        if event["type"] == "device":
            self.devices[event["device"]["id"]] = event["device"]
        elif event["type"] == "snapshot":
            self.devices = {d["id"]: d for d in event["devices"]}
        elif event["type"] == "command_result":
            self.results.append(event["result"])
            self.raw_results.append(text)
        return event

    async def until(self, predicate, what, timeout=20):
        """Reads events until predicate(event) holds; None at the deadline."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                check(False, f"console waited in vain for: {what}")
                return None
            try:
                text = await asyncio.wait_for(self.ws.recv(), left)
            except asyncio.TimeoutError:
                continue
            event = self.take(text)
            if predicate(event):
                return event

    async def until_devices(self, predicate, what, timeout=30):
        if predicate(self.devices):
            return True
        return await self.until(lambda e: predicate(self.devices), what, timeout) is not None

    async def command(self, request_id, targets, action, timeout=20):
        await self.send(type="command", request_id=request_id, targets=targets, action=action)
        event = await self.until(lambda e: e["type"] == "command_result" and e["result"]["request_id"] == request_id,
                                 f"command_result {request_id}", timeout)
        return (event["result"], self.raw_results[-1]) if event else (None, None)


class NumberingConsole(ConsolePeer):
    """A signed-in admin console that numbers its requests itself and reads
    the events as one stream."""

    def __init__(self, ws, welcome):
        super().__init__(ws)
        self.welcome = welcome
        self.events = []
        self.counter = 0

    @classmethod
    async def admin(cls, url, first, pin):
        ws = await websockets.connect(url, max_size=None, ping_interval=None)
        welcome = json.loads(await asyncio.wait_for(ws.recv(), 5))
        console = cls(ws, welcome)
        if first:
            answer = await console.ask(type="setup", name="Ada", pin=pin, lab_name="Lab P")
        else:
            answer = await console.ask(type="login", name="Ada", pin=pin)
        assert answer["type"] == "auth" and answer["result"]["ok"], answer
        return console

    async def read(self, limit=10):
        event = json.loads(await asyncio.wait_for(self.ws.recv(), limit))
        self.events.append(event)
        return event

    async def ask(self, **message):
        self.counter += 1
        request_id = f"r{self.counter}"
        await self.ws.send(json.dumps(dict(message, request_id=request_id)))
        while True:
            event = await self.read()
            if event.get("request_id") == request_id or (
                    event["type"] == "command_result" and event["result"]["request_id"] == request_id):
                return event

    async def done(self, **message):
        event = await self.ask(**message)
        return "ok" if event.get("ok") else event.get("error")

    async def next_event(self, predicate, what, limit=15):
        """The first event that fits, read as a stream: it and every event
        before it are used up. None after the deadline."""
        for i, event in enumerate(self.events):
            if predicate(event):
                del self.events[:i + 1]
                return event
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                event = await self.read(max(0.05, end - time.monotonic()))
            except asyncio.TimeoutError:
                break
            if predicate(event):
                self.events.clear()
                return event
        check(False, what)
        return None

    async def pairing(self, predicate, what):
        event = await self.next_event(lambda e: e["type"] == "pairing" and predicate(e["pairing"]), what)
        return event["pairing"] if event else None

    async def audit(self, action):
        event = await self.ask(type="audit", limit=50, action=action)
        return event.get("entries", [])

    async def close(self):
        await self.ws.close()
