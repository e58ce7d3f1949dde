"""Black-box watching requests against a running kiv-hub whose PCs are known
but not connected: watch, live_view, control and input from independent
websockets consoles, with the audit trail read back from hub.db.
Usage: watching_scenarios.py seed HUB_DB            (adds the known PCs)
       watching_scenarios.py run CONSOLE_PORT HUB_DB (exits 0 when all passed)"""

import asyncio
import json
import sqlite3
import sys

from console_peer import check, exit_status

SENTINEL = {"type": "error", "message": "console speaks protocol 2; this hub speaks 1"}


def db(hub_db, sql, *args):
    conn = sqlite3.connect(hub_db, timeout=5)
    try:
        rows = conn.execute(sql, args).fetchall()
        conn.commit()
        return rows
    finally:
        conn.close()


def seed(hub_db):
    for device_id, host, name in (("pc-1", "alpha", "Desk 1"), ("pc-2", "beta", None)):
        db(hub_db, "INSERT INTO devices (id, hostname, os, agent_version, first_seen, last_seen, name) "
                   "VALUES (?, ?, 'Linux', '0.1.10', 1, 1, ?)", device_id, host, name)
    db(hub_db, "INSERT INTO certs (fingerprint, device_id, issued) VALUES ('f1', 'pc-1', 1)")


class Console:
    def __init__(self, ws):
        self.ws = ws

    @classmethod
    async def open(cls, url):
        import websockets
        ws = await websockets.connect(url, max_size=None, ping_interval=None)
        await asyncio.wait_for(ws.recv(), 5)
        return cls(ws)

    async def send(self, **message):
        await self.ws.send(json.dumps(message))

    async def recv(self):
        return json.loads(await asyncio.wait_for(self.ws.recv(), 5))

    async def _quiet_once(self):
        """The replies up to the sentinel's answer, broadcasts left out."""
        await self.send(type="hello", protocol=2)
        replies = []
        while True:
            event = await self.recv()
            if event == SENTINEL:
                return replies
            if event["type"] in ("error", "done", "auth", "signed_out"):
                replies.append(event)

    async def quiet(self):
        """Two sentinel rounds: a broadcast made before the first sentinel may
        leave in the same pass of the push task as its answer, in either
        order; it always leaves before the second answer."""
        first = await self._quiet_once()
        return first + await self._quiet_once()

    async def done(self, request_id, **message):
        await self.send(request_id=request_id, **message)
        while True:
            event = await self.recv()
            if event.get("request_id") == request_id:
                return "ok" if event["ok"] else event["error"]

    async def sign_in(self, type_, **fields):
        await self.send(type=type_, request_id="sign-in", **fields)
        while True:
            event = await self.recv()
            if event["type"] == "auth":
                assert event["result"]["ok"], event
                break
        await self.quiet()


async def run(port, hub_db):
    url = f"ws://127.0.0.1:{port}/console"
    ada = await Console.open(url)
    await ada.sign_in("setup", name="Ada", pin="correct-horse-9", lab_name="Lab W")
    check(await ada.done("u", type="add_user", name="Tia", pin="tia-pin-123", role="teacher") == "ok", "add Tia")
    tia = await Console.open(url)
    await tia.sign_in("login", name="Tia", pin="tia-pin-123")

    def trail():
        return db(hub_db, "SELECT actor, action, targets, sent, ok, detail FROM audit "
                          "WHERE action NOT IN ('setup', 'add_teacher') ORDER BY id")

    # Requests without an answer: nothing comes before the sentinel's.
    table = [
        ("admin watch, first", ada, dict(type="watch", devices=["pc-1", "bad id", "pc-9"]), [],
         [("Ada (admin)", "watch_outside_class", "every PC on screen", 0, 0, None)]),
        ("admin watch, again", ada, dict(type="watch", devices=["pc-2"]), [], []),
        ("teacher watch outside a class", tia, dict(type="watch", devices=["pc-1"]), [], []),
        ("admin live_view unknown", ada, dict(type="live_view", device="pc-x"), ["unknown PC"], []),
        ("admin live_view malformed", ada, dict(type="live_view", device="pc/1"), ["unknown PC"], []),
        ("admin live_view named PC", ada, dict(type="live_view", device="pc-1"), [],
         [("Ada (admin)", "view_screen", "Desk 1", 1, 1, None)]),
        ("admin live_view the same PC", ada, dict(type="live_view", device="pc-1"), [], []),
        ("admin live_view unnamed PC", ada, dict(type="live_view", device="pc-2"), [],
         [("Ada (admin)", "view_screen", "beta", 1, 1, None)]),
        ("admin closes the view", ada, dict(type="live_view", device=None), [], []),
        ("teacher live_view outside a class", tia, dict(type="live_view", device="pc-2"),
         ["Start a class to see the students' screens."], []),
        ("teacher closes outside a class", tia, dict(type="live_view", device=None), [], []),
        ("input with a bad key", ada, dict(type="input", device="pc-1",
                                            events=[{"kind": "key", "code": "keya", "down": True}]), [], []),
        ("input without a grant", ada, dict(type="input", device="pc-1",
                                             events=[{"kind": "move", "x": 5, "y": 5}]), [], []),
    ]
    for what, console, message, errors, entries in table:
        before = trail()
        await console.send(**message)
        replies = await console.quiet()
        check([r.get("message") for r in replies] == errors, f"{what}: replies {replies}")
        check(trail()[len(before):] == entries, f"{what}: entries {trail()[len(before):]}")

    # control answers with done; an offline PC is refused before the view is checked.
    before = trail()
    for console, device, expected in ((ada, "pc-1", "PC is offline"), (tia, "pc-2", "PC is offline"),
                                      (ada, "pc-9", "unknown PC"), (ada, None, "ok"), (tia, None, "ok")):
        got = await console.done("c", type="control", device=device)
        check(got == expected, f"control {device}: {got}")
    check(trail() == before, "control writes nothing when refused or with nothing held")


def main():
    if sys.argv[1] == "seed":
        seed(sys.argv[2])
        return 0
    asyncio.run(run(int(sys.argv[2]), sys.argv[3]))
    return exit_status()


sys.exit(main())
