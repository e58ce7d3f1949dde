"""An independent console on "/console" for the scenario scripts: replies
told from broadcasts, and the sentinel that proves nothing else is coming."""

import asyncio
import json
import sqlite3

import websockets

# Expectations that failed; a script goes on after one and exits non-zero.
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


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
    recv_timeout = 5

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
