"""Black-box usage-report requests and upload frames against a running
kiv-hub, with websockets as an independent console client and the hub's
own hub.db read back and changed with sqlite3.
Usage: shares_scenarios.py CONSOLE_PORT HUB_DB. Exits 0 when all passed."""

import asyncio
import json
import sys

from console_peer import ConsolePeer, check, exit_status, run_sql

URL = f"ws://127.0.0.1:{int(sys.argv[1])}/console"
HUB_DB = sys.argv[2]
ADMIN_ONLY = "Only lab admins can do this."


def db(sql):
    return run_sql(HUB_DB, sql)


class Console(ConsolePeer):
    recv_timeout = 10

    @classmethod
    async def open(cls):
        return await cls.connect(URL)

    async def sign_in(self, type_, **fields):
        event = await self.ask(type=type_, request_id="sign-in", **fields)
        assert event["type"] == "auth" and event["result"]["ok"], event
        await self.quiet()


def upload_frame(share_id, index, data, version=1):
    return bytes([0x55, version]) + bytes.fromhex(share_id) + index.to_bytes(2, "big") + data


async def usage_requests():
    ada = await Console.open()
    await ada.sign_in("setup", name="Ada", pin="correct-horse-9", lab_name="Lab S")
    watcher = await Console.open()
    await watcher.sign_in("login", name="Ada", pin="correct-horse-9")
    got = await ada.ask(type="add_user", request_id="u", name="Bo", pin="bo-pin-123", role="teacher")
    check(got.get("ok") is True, f"add_user: {got}")
    bo = await Console.open()
    await bo.sign_in("login", name="Bo", pin="bo-pin-123")
    await watcher.quiet()
    await bo.quiet()

    # A teacher gets the admin-only answer for both requests.
    for request in (dict(type="set_usage_reports", on=False), dict(type="preview_usage_report")):
        got = await bo.ask(request_id="t", **request)
        check(got == {"type": "done", "request_id": "t", "ok": False, "error": ADMIN_ONLY}, f"teacher {request}: {got}")

    table = [
        # on, stored setting, audit action of a new entry
        (True, None, None),
        (False, "off", "usage_reports_off"),
        (False, "off", None),
        (True, "on", "usage_reports_on"),
    ]
    for i, (on, stored, action) in enumerate(table):
        before = db("SELECT COUNT(*) FROM audit WHERE action LIKE 'usage_reports%'")[0][0]
        got = await ada.ask(type="set_usage_reports", request_id=f"s{i}", on=on)
        check(got.get("type") == "done" and got.get("ok") is True and got.get("error") is None, f"switch {on}: {got}")
        rows = db("SELECT value FROM settings WHERE key = 'usage_reports'")
        check((rows[0][0] if rows else None) == stored, f"stored setting after {on}: {rows}")
        entries = db("SELECT action, actor, targets FROM audit WHERE action LIKE 'usage_reports%' ORDER BY id")
        check(len(entries) == before + (1 if action else 0), f"audit entries after {on}: {entries}")
        if action:
            check(entries[-1] == (action, "Ada (admin)", "Talvek"), f"audit entry: {entries[-1]}")
        admin_events = [e for e in await watcher.quiet() if e["type"] == "usage"]
        teacher_events = [e for e in await bo.quiet() if e["type"] == "usage"]
        check(len(admin_events) == (1 if action else 0), f"admin usage events after {on}: {admin_events}")
        if admin_events:
            check(admin_events[0]["usage"]["on"] is on, f"usage event: {admin_events[0]}")
        check(teacher_events == [], f"a teacher never gets usage: {teacher_events}")

    # A failing store gives the refusal and changes nothing.
    db("CREATE TRIGGER usage_up BEFORE UPDATE ON settings WHEN NEW.key = 'usage_reports' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END;")
    got = await ada.ask(type="set_usage_reports", request_id="fail", on=False)
    db("DROP TRIGGER usage_up;")
    check(got.get("error") == "Could not save the setting.", f"failed save: {got}")
    check(db("SELECT value FROM settings WHERE key = 'usage_reports'") == [("on",)], "setting kept after a failure")
    check([e for e in await watcher.quiet() if e["type"] == "usage"] == [], "no usage event after a failure")

    # The preview is made while reports are off too.
    await ada.ask(type="set_usage_reports", request_id="off", on=False)
    got = await ada.ask(type="preview_usage_report", request_id="p")
    check(got["type"] == "usage_preview", f"preview: {got}")
    report = json.loads(got.get("report") or "{}")
    check(list(report) == ["schema", "lab", "made_at", "utc_offset_minutes", "lab_name", "app", "pcs", "accounts",
                           "days"], f"report members: {list(report)}")
    check(report.get("lab_name") == "Lab S", f"lab name: {report.get('lab_name')}")
    check(report.get("accounts") == {"admins": 1, "teachers": 1}, f"accounts: {report.get('accounts')}")
    check(report.get("days") == [], f"days: {report.get('days')}")
    check(len(report.get("lab", "")) == 32, f"lab id: {report.get('lab')}")
    check(got["report"].startswith('{\n  "schema": 1,\n'), "indented report")
    check("Ada" not in got["report"] and "Bo" not in got["report"], "no account names in the report")
    return ada


async def upload_frames(ada):
    """Upload frames are never answered and never close the connection."""
    share = "00112233445566778899aabbccddeeff"
    frames = [
        upload_frame(share, 0, b"abc")[:19],
        upload_frame(share, 0, b"abc", version=2),
        upload_frame(share, 0, b"\0" * 262145),
        upload_frame(share, 0, b"abc"),
    ]
    for frame in frames:
        await ada.ws.send(frame)
    events = await ada.quiet()
    check([e for e in events if e["type"] == "share"] == [], f"no share events: {events}")


async def main():
    ada = await usage_requests()
    await upload_frames(ada)


asyncio.run(main())
sys.exit(exit_status())
