"""Black-box console requests against a running kiv-hub: accounts, the lab's
name, the audit query and the room plan, with websockets as an independent
client and the hub's own hub.db changed and read with sqlite3.
Usage: classroom_scenarios.py CONSOLE_PORT HUB_DB. Exits 0 when all passed."""

import asyncio
import sys

from console_peer import ConsolePeer, check, exit_status, run_sql

URL = f"ws://127.0.0.1:{int(sys.argv[1])}/console"
HUB_DB = sys.argv[2]
PIN = "correct-horse-9"
ADMIN_ONLY = "Only lab admins can do this."


def db(sql):
    return run_sql(HUB_DB, sql)


class Console(ConsolePeer):
    @classmethod
    async def open(cls):
        return await cls.connect(URL)

    async def sign_in(self, type_, **fields):
        event = await self.ask(type=type_, request_id="sign-in", **fields)
        assert event["type"] == "auth" and event["result"]["ok"], event
        while (await self.recv())["type"] not in ("class", "usage"):
            pass
        await self.quiet()
        return event["result"]["token"]


async def accounts():
    ada = await Console.open()
    await ada.sign_in("setup", name="Ada", pin=PIN, lab_name="Lab A")
    ada2 = await Console.open()
    await ada2.sign_in("login", name="ada", pin=PIN)

    table = [
        (dict(type="add_user", name="  Bo ", pin="bo-pin-123", role="teacher"), "ok"),
        (dict(type="add_user", name="bo", pin="other-pin-9", role="admin"), "That name is already taken."),
        (dict(type="add_user", name="Cy", pin="12345", role="teacher"),
         "Use a PIN or password of at least 6 characters."),
        (dict(type="add_user", name="Sokha", pin="garden-777", role="admin"), "ok"),
        (dict(type="reset_pin", name=" ADA ", pin="new-pin-777"), "Change your own PIN with Change PIN."),
        (dict(type="reset_pin", name="Nobody", pin="new-pin-777"), "There is no account with that name."),
        (dict(type="remove_user", name="ada"), "You cannot remove your own account."),
        (dict(type="remove_user", name="Nobody"), "There is no account with that name."),
        (dict(type="change_pin", old_pin="wrong-pin-0", new_pin="new-pin-777"), "Your current PIN is not right."),
        (dict(type="change_pin", old_pin=PIN, new_pin="111111"), "That PIN is too easy to guess."),
    ]
    for i, (request, expected) in enumerate(table):
        got = await ada.done(request_id=f"a{i}", **request)
        check(got == expected, f"{request}: {got!r}")
    check(any(e["type"] == "users" for e in ada.seen), "admins see users events")

    bo = await Console.open()
    await bo.sign_in("login", name="Bo", pin="bo-pin-123")
    for request in (dict(type="set_room", rows=3, cols=3), dict(type="audit", limit=5),
                    dict(type="rename_lab", name="Nope"), dict(type="add_user", name="X", pin="x-pin-1234",
                                                                 role="admin")):
        got = await bo.ask(request_id="t", **request)
        check(got == {"type": "done", "request_id": "t", "ok": False, "error": ADMIN_ONLY}, f"teacher {request}")
    check(await bo.done(type="change_pin", request_id="bp", old_pin="bo-pin-123", new_pin="bo-pin-456") == "ok",
          "a teacher changes the own PIN")

    # change_pin on one console signs the other console of the account out.
    check(await ada.done(type="change_pin", request_id="cp", old_pin=PIN, new_pin="second-pin-2") == "ok",
          "change_pin")
    got = await ada2.ask(type="set_room", request_id="late", rows=4, cols=4)
    check(got == {"type": "signed_out", "reason": "Your session ended. Log in again."}, f"other console: {got}")
    check(await ada.done(type="set_room", request_id="still", rows=5, cols=6) == "ok", "requester stays signed in")

    # A PIN save that changes no row: no success, no audit entry.
    before = db("SELECT COUNT(*) FROM audit")[0][0]
    db("CREATE TRIGGER keep_pins BEFORE UPDATE OF pin_hash ON users BEGIN SELECT RAISE(IGNORE); END;")
    got = await ada.done(type="change_pin", request_id="cp2", old_pin="second-pin-2", new_pin="third-pin-3")
    check(got == "There is no account with that name.", f"change_pin with the trigger: {got}")
    got = await ada.done(type="reset_pin", request_id="rp", name="Bo", pin="bo-pin-999")
    check(got == "There is no account with that name.", f"reset_pin with the trigger: {got}")
    db("DROP TRIGGER keep_pins;")
    check(db("SELECT COUNT(*) FROM audit")[0][0] == before, "nothing audited for unsaved PINs")

    check(await ada.done(type="reset_pin", request_id="rp2", name="bo", pin="bo-pin-999") == "ok", "reset_pin")
    got = await bo.ask(type="start_class", request_id="x", name="Maths")
    check(got["type"] == "signed_out", f"reset_pin signs the teacher out: {got}")
    check(await ada.done(type="remove_user", request_id="rm", name=" Sokha") == "ok", "remove another admin")
    check(await ada.done(type="remove_user", request_id="rm2", name="Bo") == "ok", "remove a teacher")
    check(db("SELECT name FROM users ORDER BY name") == [("Ada",)], "only Ada is left")
    rows = db("SELECT action, targets, detail FROM audit WHERE actor = 'Ada (admin)' ORDER BY id")
    check(("change_pin", "Ada", "1 session ended") in rows, f"change_pin audit {rows}")
    check(("reset_pin", "Bo", "1 session ended") in rows, "reset_pin audit")
    check(("add_teacher", "Bo", None) in rows and ("remove_user", "Sokha", "0 sessions ended") in rows,
          "add and remove audits")

    # rename_lab: the same name is a no-op without an event or entry.
    count = db("SELECT COUNT(*) FROM audit")[0][0]
    check(await ada.done(type="rename_lab", request_id="rl", name="  Lab A ") == "ok", "rename to the same name")
    check([e for e in await ada.quiet() if e["type"] == "lab"] == [] and
          db("SELECT COUNT(*) FROM audit")[0][0] == count, "same name: no event, no entry")
    check(await ada.done(type="rename_lab", request_id="rl2", name="Lab B") == "ok", "rename_lab")
    check({"type": "lab", "name": "Lab B"} in ada.seen + await ada.quiet(), "lab event")
    check(db("SELECT detail FROM audit WHERE action = 'rename_lab'") == [("Lab A \u2192 Lab B",)], "rename detail")
    return ada


async def audit_query(ada):
    db("INSERT INTO users (name, role, pin_hash, created) VALUES ('Ad', 'teacher', 'x', 1)")
    total = db("SELECT COUNT(*) FROM audit")[0][0]
    ada_count = db("SELECT COUNT(*) FROM audit WHERE actor = 'Ada (admin)'")[0][0]
    table = [
        (dict(limit=5000), min(total, 1000), total),
        (dict(limit=3, who="Ada"), 3, ada_count),
        (dict(limit=50, who="Ad"), 0, 0),
        (dict(limit=50, who="  ", action=" "), min(total, 50), total),
        (dict(limit=50, action="rename_lab"), 1, 1),
        (dict(limit=50, who="Ada", offset=ada_count - 1), 1, ada_count),
    ]
    for i, (fields, entries, expected_total) in enumerate(table):
        got = await ada.ask(type="audit", request_id=f"q{i}", **fields)
        check(got["type"] == "audit" and len(got["entries"]) == entries and got["total"] == expected_total,
              f"audit {fields}: {len(got.get('entries', []))} entries, total {got.get('total')}")
    got = await ada.ask(type="audit", request_id="keys", limit=1)
    check(list(got["entries"][0].keys()) == ["id", "at", "actor", "action", "targets", "sent", "ok", "detail"],
          "audit entry keys")


async def room_plan(ada):
    size = "a room has 1 to 12 rows and 1 to 12 columns"
    for rows, cols, expected in ((0, 5, size), (13, 5, size), (12, 12, "ok"), (3, 4, "ok")):
        got = await ada.done(type="set_room", request_id="sr", rows=rows, cols=cols)
        check(got == expected, f"set_room {rows}x{cols}: {got}")
    rooms = [e for e in ada.seen + await ada.quiet() if e["type"] == "room"]
    check(rooms and rooms[-1] == {"type": "room", "room": {"rows": 3, "cols": 4, "seats": []}}, f"room event {rooms}")
    got = await ada.done(type="set_seat", request_id="ss", device_id="pc-unknown", seat={"row": 0, "col": 0})
    check(got == "unknown PC", f"set_seat unknown: {got}")
    check(await ada.done(type="set_room", request_id="same", rows=3, cols=4) == "ok" and
          [e for e in await ada.quiet() if e["type"] == "room"] == [], "same size: no room event")

    db("CREATE TRIGGER room_in BEFORE INSERT ON settings WHEN NEW.key = 'room' BEGIN SELECT RAISE(ABORT, 'no'); END;"
       "CREATE TRIGGER room_up BEFORE UPDATE ON settings WHEN NEW.key = 'room' BEGIN SELECT RAISE(ABORT, 'no'); END;")
    got = await ada.done(type="set_room", request_id="fail", rows=6, cols=6)
    check(got == "Could not save the room.", f"failed room save: {got}")
    db("DROP TRIGGER room_in; DROP TRIGGER room_up;")
    later = await Console.open()
    await later.send(type="login", request_id="l", name="Ada", pin="second-pin-2")
    room = None
    while room is None:
        event = await later.recv()
        if event["type"] == "room":
            room = event["room"]
    check(room == {"rows": 3, "cols": 4, "seats": []}, f"the old plan after a failed save: {room}")
    check(db("SELECT COUNT(*) FROM audit WHERE action LIKE '%room%' OR action LIKE '%seat%'")[0][0] == 0,
          "the room plan is never audited")


async def main():
    ada = await accounts()
    await audit_query(ada)
    await room_plan(ada)


asyncio.run(main())
sys.exit(exit_status())
