"""Black-box classes and presenting against a running kiv-hub, with websockets
as an independent console and the hub's own hub.db read with sqlite3.
Usage: presenting_scenarios.py CONSOLE_PORT HUB_DB. Exits 0 when all passed."""

import asyncio
import sqlite3
import struct
import sys

from console_peer import ConsolePeer, check, exit_status

URL = f"ws://127.0.0.1:{int(sys.argv[1])}/console"
HUB_DB = sys.argv[2]
PIN = "present-pin-7"
ANSWERS = ("error", "done", "auth", "signed_out")


def db(sql, *args):
    conn = sqlite3.connect(f"file:{HUB_DB}?mode=ro", uri=True, timeout=5)
    try:
        return conn.execute(sql, args).fetchall()
    finally:
        conn.close()


def slide(sequence, width, height, picture):
    return bytes([0x53, 1]) + struct.pack(">IHH", sequence, width, height) + picture


class Console(ConsolePeer):
    @classmethod
    async def open(cls):
        return await cls.connect(URL)

    async def events(self, kind):
        """The broadcasts of one kind seen so far, the new ones included."""
        got = [e for e in self.seen + await self.quiet() if e["type"] == kind]
        self.seen = []
        return got

    async def sign_in(self, type_, **fields):
        event = await self.ask(type=type_, request_id="sign-in", **fields)
        assert event["type"] == "auth" and event["result"]["ok"], event
        await self.quiet()


async def classes(ada, bo):
    rule = "Enter a class name of up to 60 characters."
    running = "A class is already running in this lab. End it first."
    table = [
        (bo, dict(type="end_class"), "ok", None),
        (bo, dict(type="start_class", name="x" * 61), rule, None),
        (bo, dict(type="start_class", name="Ma\tths"), rule, None),
        (bo, dict(type="start_class", name="Ma\u0085ths"), rule, None),
        (bo, dict(type="start_class", name="  " + "\u0e01" * 60 + " "), "ok", "\u0e01" * 60),
        (bo, dict(type="start_class", name="Art"), running, None),
        (ada, dict(type="start_class", name="Art"), running, None),
        (ada, dict(type="end_class"), "ok", "ended"),
        (bo, dict(type="start_class", name="   "), "ok", "Class"),
        (bo, dict(type="end_class"), "ok", "ended"),
    ]
    await ada.events("class")
    for i, (console, request, expected, event) in enumerate(table):
        got = await console.done(request_id=f"c{i}", **request)
        check(got == expected, f"{request}: {got!r}")
        classes = await ada.events("class")
        if event is None:
            check(classes == [], f"{request}: no class event {classes}")
        elif event == "ended":
            check(classes == [{"type": "class", "class": None}], f"{request}: {classes}")
        else:
            ok = len(classes) == 1 and classes[0]["class"]["name"] == event and classes[0]["class"]["by"] == "Bo"
            check(ok, f"{request}: {classes}")
    rows = db("SELECT actor, action, detail FROM audit WHERE action IN ('start_class', 'end_class') ORDER BY id")
    check(rows == [("Bo (teacher)", "start_class", "\u0e01" * 60), ("Ada (admin)", "end_class", "\u0e01" * 60),
                   ("Bo (teacher)", "start_class", "Class"), ("Bo (teacher)", "end_class", "Class")],
          f"class audit {rows}")
    check(db("SELECT value FROM settings WHERE key = 'class'") == [("",)], "no class saved")


async def presenting(ada, bo):
    cannot = "those PCs cannot be presented to"
    table = [
        (bo, dict(type="present", targets=["pc 1"], mode="window"), cannot),
        (bo, dict(type="present", targets=[""], mode="window"), cannot),
        (bo, dict(type="present", targets=["pc-1"] * 501, mode="window"), cannot),
        (bo, dict(type="stop_presenting"), "ok"),
        (bo, dict(type="present", targets=[], mode="full_screen"), "ok"),
        (ada, dict(type="present", targets=["pc-2"], mode="window"),
         "Another teacher is presenting. Wait until they stop."),
        (bo, dict(type="present", targets=["pc-b", "pc-a", "pc-b"], mode="window"), "ok"),
    ]
    await ada.events("presenting")
    for i, (console, request, expected) in enumerate(table):
        got = await console.done(request_id=f"p{i}", **request)
        check(got == expected, f"{request}: {got!r}")
    shown = await ada.events("presenting")
    check(len(shown) == 2 and shown[0]["presenting"]["targets"] == [] and
          shown[1]["presenting"]["targets"] == ["pc-a", "pc-b"] and shown[1]["presenting"]["mode"] == "window" and
          shown[1]["presenting"]["by"] == "Bo", f"presenting events {shown}")
    rows = db("SELECT actor, targets, detail FROM audit WHERE action = 'present' ORDER BY id")
    check(rows == [("Bo (teacher)", "every PC", "full screen"), ("Bo (teacher)", "pc-b, pc-a, pc-b", "in a window")],
          f"present audit {rows}")

    # Binary frames are never answered and never end the connection.
    for frame in (slide(1, 640, 480, b"\xff\xd8\xff\xd9"), slide(2, 2561, 1440, b"\xff\xd8\xff\xd9"), b"",
                  slide(3, 640, 480, b"\x89PNG")):
        await bo.ws.send(frame)
    # Bo's own presenting broadcasts may still be on their way; only answers count.
    answers = [e for e in await bo.quiet() if e["type"] in ANSWERS]
    check(answers == [], f"slides get no answer {answers}")
    await ada.ws.send(slide(9, 640, 480, b"\xff\xd8\xff\xd9"))
    answers = [e for e in await ada.quiet() if e["type"] in ANSWERS]
    check(answers == [], f"a slide from a console that does not present gets no answer {answers}")

    check(await bo.done(type="stop_presenting", request_id="s1") == "ok", "the presenter stops")
    check(await ada.events("presenting") == [{"type": "presenting", "presenting": None}], "presenting null")
    check(await bo.done(type="present", request_id="s2", targets=[], mode="full_screen") == "ok", "present again")
    check(await ada.done(type="stop_presenting", request_id="s3") == "ok", "an admin stops anyone")
    check(await bo.done(type="present", request_id="s4", targets=[], mode="window") == "ok", "present once more")
    check(await ada.done(type="present", request_id="s5", targets=[], mode="window") ==
          "Another teacher is presenting. Wait until they stop.", "still one presenter")
    await ada.events("presenting")

    # The presenter's console closes: everyone is told, the trail says why.
    await bo.ws.close()
    deadline = asyncio.get_running_loop().time() + 5
    shown = []
    while not shown and asyncio.get_running_loop().time() < deadline:
        shown = await ada.events("presenting")
    check(shown == [{"type": "presenting", "presenting": None}], f"presenter closed: {shown}")
    rows = db("SELECT actor, targets, detail FROM audit WHERE action = 'stop_presenting' ORDER BY id")
    check(rows == [("Bo (teacher)", "every PC", None), ("Ada (admin)", "every PC", None),
                   ("Bo (teacher)", "every PC", "the teacher app closed or logged out")], f"stop audit {rows}")
    check(await ada.done(type="present", request_id="s6", targets=["pc-a"], mode="full_screen") == "ok",
          "another console presents after the close")


async def main():
    ada = await Console.open()
    await ada.sign_in("setup", name="Ada", pin=PIN, lab_name="Lab P")
    check(await ada.done(type="add_user", request_id="u", name="Bo", pin="bo-pin-321", role="teacher") == "ok",
          "add a teacher")
    bo = await Console.open()
    await bo.sign_in("login", name="Bo", pin="bo-pin-321")
    await classes(ada, bo)
    await presenting(ada, bo)


asyncio.run(main())
sys.exit(exit_status())
