"""Black-box sending of files against a running kiv-hub (inside the test's
network namespace): an independent console, a Python agent and raw-frame
reader, kiv-sim-agent PCs and curl. hub.db, the shares folder and the hub's
log are read back; python's hashlib is the independent digest.

Usage: sending_files_scenarios.py main|disk CONSOLE_PORT AGENT_PORT DATA PCS SIM_AGENT WORK HUB_LOG
PCS holds the folders of pc-py, pc-gone and pc-001 onwards. HUB_PID (the
environment) is the kiv-hub process. Exits 0 when every check passed."""

import asyncio
import hashlib
import os
import subprocess
import sys
import time

from console_peer import check, exit_status, run_sql
from share_peers import PIECE, PcAgent, RawDownload, ShareConsole, Sim, knock, new_share_id, upload_frame

WHICH = sys.argv[1]
CONSOLE_PORT, AGENT_PORT = int(sys.argv[2]), int(sys.argv[3])
DATA, PCS, SIM_AGENT, WORK, HUB_LOG = sys.argv[4:9]
URL = f"ws://127.0.0.1:{CONSOLE_PORT}/console"
HUB_DB = os.path.join(DATA, "hub.db")
SHARES = os.path.join(DATA, "shares")
PY = os.path.join(PCS, "pc-py")
MARK = b"kiv-secret-bytes"

NEEDS_NEWER = "This PC needs a newer Talvek Kiv to receive files."
NOT_FINISHED = "The files did not finish uploading."
STILL_ON_THEIR_WAY = "Other files are still on their way. Try again in a moment."


def sha(data):
    return hashlib.sha256(data).hexdigest()


def content(size, seed=0):
    """Bytes that start with the marker the log must never show."""
    block = (MARK + bytes((i * 31 + seed) % 251 for i in range(4096)))
    data = (block * (size // len(block) + 1))[:size]
    return data


def sim(name, first, count=1, files=None, features="files", extra=()):
    return Sim(SIM_AGENT, AGENT_PORT, PCS, WORK, name, first, count, files, features, extra)


def pc(n):
    return f"pc-{n:03d}"


def hub_log():
    with open(HUB_LOG, errors="replace") as f:
        return f.read()


async def log_line(text, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if text in hub_log():
            return True
        await asyncio.sleep(0.05)
    return check(False, f"hub log line: {text}")


def audit_of(share_targets_like=None):
    return run_sql(HUB_DB, "SELECT actor, action, targets, sent, ok, detail FROM audit "
                           "WHERE action = 'share_files' ORDER BY id")


def vm_hwm_kib():
    with open(f"/proc/{os.environ['HUB_PID']}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def share_events_in_order(views, expected_final):
    """Only the last view is done and it shows the expected outcomes; no view
    ever shows a target with another outcome than its last. (A view is built
    under the shares lock and sent after it, so a view still "sending" may
    reach the console after a newer one; that is not checked here.)"""
    trail = [[(t["device_id"], t["status"], t["error"]) for t in v["targets"]] for v in views]
    check([v["done"] for v in views] == [False] * (len(views) - 1) + [True], f"done only at the end: {trail}")
    for view in views:
        for t in view["targets"]:
            if t["status"] != "sending":
                check((t["status"], t["error"]) == expected_final.get(t["device_id"]),
                      f"{t['device_id']} shown as {t['status']} {t['error']}: {trail}")
    if views:
        final = {t["device_id"]: (t["status"], t["error"]) for t in views[-1]["targets"]}
        check(final == expected_final, f"final outcomes: {final} != {expected_final}")


# ---------------------------------------------------------------- main

async def one_share_end_to_end(console, agent):
    share = new_share_id()
    check(await console.offer(share, [("a.txt", 5), ("e.txt", 0)]) == "ok", "offer a.txt and e.txt")
    if not console.shares.get(share):  # it may come before the answer or after
        await console.until(lambda e: e["type"] == "share" and e["share"]["id"] == share, "the first share event")
    first = console.shares.get(share, [None])[0]
    if first:
        check(first["uploaded"] is False and first["done"] is False, f"first view: {first}")
        check(console.statuses(first) == {"pc-py": ("sending", None)}, f"first targets: {first}")
    await console.ws.send(upload_frame(share, 0, b"hello"))
    text = await agent.files_message(share)
    expected = ('{"type":"files","share_id":"%s","from":"Ada","files":[{"name":"a.txt","size":5,"sha256":"%s"},'
                '{"name":"e.txt","size":0,"sha256":"%s"}]}' % (share, sha(b"hello"), sha(b"")))
    check(text == expected, f"the files message:\n{text}\n{expected}")

    raw = RawDownload(AGENT_PORT, PY)
    check(raw.request(f"/share/{share}") == 101, "the download is upgraded")
    frames = raw.frames_until_close()
    raw.close()
    check(frames == [(True, 2, b"hello"), (True, 8, b"")], f"one frame and an empty close: {frames}")

    await agent.report(share, "delivered")
    view = await console.settled(share)
    if view:
        check(console.statuses(view) == {"pc-py": ("delivered", None)}, f"settled view: {view}")
    rows = [r for r in audit_of() if r[5] == "a.txt, e.txt \u00b7 0.0 MB"]
    check(rows == [("Ada (admin)", "share_files", "All online PCs", 1, 1, "a.txt, e.txt \u00b7 0.0 MB")],
          f"audit: {audit_of()}")
    check(not os.path.exists(os.path.join(SHARES, share)), "the share's folder is gone")
    # The same report again changes nothing and sends nothing.
    await agent.report(share, "delivered")
    events = await console.quiet()
    check([e for e in events if e["type"] == "share"] == [], f"no event for a repeated report: {events}")
    check(knock(AGENT_PORT, f"/share/{share}", PY) == (404, 0), "404 after delivered")


async def frames_as_written(console, agent):
    share = new_share_id()
    files = [content(PIECE, 1), b"", content(PIECE + 1, 2)]
    check(await console.offer(share, [("f1", PIECE), ("f2", 0), ("f3", PIECE + 1)], ["pc-py"]) == "ok", "offer f1-f3")
    await console.upload(share, files)
    await agent.files_message(share)
    raw = RawDownload(AGENT_PORT, PY)
    check(raw.request(f"/share/{share}") == 101, "upgraded")
    frames = raw.frames_until_close()
    raw.close()
    check([(fin, op, len(p)) for fin, op, p in frames] == [(True, 2, PIECE), (True, 2, PIECE), (True, 2, 1),
                                                           (True, 8, 0)], f"frames: {[(f, o, len(p)) for f, o, p in frames]}")
    check(b"".join(p for _, op, p in frames if op == 2) == b"".join(files), "the bytes as uploaded")
    await agent.report(share, "delivered")
    await console.settled(share)

    empty = new_share_id()
    check(await console.offer(empty, [("e1", 0), ("e2", 0)], ["pc-py"]) == "ok", "offer empty files")
    await agent.files_message(empty)
    raw = RawDownload(AGENT_PORT, PY)
    check(raw.request(f"/share/{empty}") == 101, "upgraded")
    frames = raw.frames_until_close()
    raw.close()
    check(frames == [(True, 8, b"")], f"only the close for empty files: {frames}")
    await agent.report(empty, "delivered")
    await console.settled(empty)


async def the_door(console, agent):
    share = new_share_id()
    check(await console.offer(share, [("big.bin", 24 << 20)], ["pc-py"]) == "ok", "offer a large share")
    check(knock(AGENT_PORT, f"/share/{share}", PY) == (404, 0), "404 before the upload")
    await console.upload(share, [content(24 << 20, 3)])
    await agent.files_message(share)

    # The removed PC's certificate still completes its handshake.
    check(await console.done(type="unpair", request_id="gone", device_id="pc-gone") == "ok", "unpair pc-gone")
    gone = os.path.join(PCS, "pc-gone")
    table = [
        ("Origin with a valid certificate", f"/share/{share}", PY, "http://127.0.0.1:5173", 403),
        ("an empty Origin", f"/share/{share}", PY, "", 403),
        ("no certificate", f"/share/{share}", None, None, 403),
        ("a removed PC", f"/share/{share}", gone, None, 403),
        ("a PC not a target", f"/share/{share}", os.path.join(PCS, "pc-001"), None, 404),
        ("upper case", f"/share/{share.upper()}", PY, None, 404),
        ("31 digits", f"/share/{share[:31]}", PY, None, 404),
        ("33 digits", f"/share/{share}0", PY, None, 404),
        ("..%2F..", "/share/..%2F..", PY, None, 404),
    ]
    for what, path, pc_dir, origin, status in table:
        got = knock(AGENT_PORT, path, pc_dir, ca_dir=PY, origin=origin)
        check(got == (status, 0), f"door, {what}: {got} != {(status, 0)}")

    # Four downloads held open without reading; the fifth is refused.
    held = []
    for i in range(4):
        raw = RawDownload(AGENT_PORT, PY)
        check(raw.request(f"/share/{share}") == 101, f"held download {i + 1}")
        held.append(raw)
    check(knock(AGENT_PORT, f"/share/{share}", PY) == (429, 0), "429 for a fifth download")
    for raw in held:
        raw.close()
    # The slots come back; a valid request is upgraded (curl only knocks).
    end = time.monotonic() + 20
    status = 0
    while time.monotonic() < end and status != 101:
        status, _ = knock(AGENT_PORT, f"/share/{share}", PY, max_time=2)
        await asyncio.sleep(0.1)
    check(status == 101, f"101 for a valid request: {status}")
    return share


async def after_disconnect(console, agent, share):
    await agent.close()
    view = await console.settled(share)
    if view:
        check(console.statuses(view) == {"pc-py": ("failed", "PC disconnected")}, f"disconnected: {view}")
    check(knock(AGENT_PORT, f"/share/{share}", PY) == (404, 0), "404 after PC disconnected")


async def behaviour_table(console):
    plan = [(1, "deliver", "files"), (2, "wait", "files"), (3, "fail:disk full", "files"), (4, "fail", "files"),
            (5, None, "web"), (7, "leave-after:1", "files"), (8, "drop-after:1", "files")]
    sims = {}
    for n, files, features in plan:
        extra = ("--files-retry", "200") if n == 8 else ()
        sims[n] = sim(f"table-{n}", n, files=files, features=features, extra=extra)
    await console.online([pc(n) for n, _, _ in plan])
    share = new_share_id()
    targets = [pc(n) for n in range(1, 9)]
    check(await console.offer(share, [("b.bin", 300_000)], targets) == "ok", "offer to the table")
    await console.upload(share, [content(300_000, 4)])
    view = await console.settled(share)
    expected = {pc(1): ("delivered", None), pc(2): ("waiting", None), pc(3): ("failed", "disk full"),
                pc(4): ("failed", "failed"), pc(5): ("failed", NEEDS_NEWER), pc(6): ("failed", "PC is offline"),
                pc(7): ("failed", "PC disconnected"), pc(8): ("delivered", None)}
    views = console.shares.get(share, [])
    if views:
        check(console.statuses(views[0]) == {**{t: ("sending", None) for t in targets},
                                            pc(5): ("failed", NEEDS_NEWER), pc(6): ("failed", "PC is offline")},
              f"at the offer: {views[0]}")
        check(views[0]["uploaded"] is False, "not uploaded at the offer")
    share_events_in_order(views, expected)
    row = [r for r in audit_of() if r[5] == "b.bin \u00b7 0.3 MB"]
    check(len(row) == 1 and row[0][3:5] == (8, 3) and row[0][2] != "All online PCs", f"table audit: {row}")
    check(len(sims[8].lines("files_requested")) == 2, "drop-after asked twice")
    check(len(sims[7].lines("files_status_sent")) == 0, "leave-after reported nothing")
    for s in sims.values():
        s.stop()
    return view


async def nine_pcs_share_eight_slots(console):
    fleet = sim("slots", 1, count=9, files="hold:1500")
    ids = [pc(n) for n in range(1, 10)]
    await console.online(ids)
    share = new_share_id()
    check(await console.offer(share, [("s.bin", 16 << 20)], ids) == "ok", "offer to nine")
    await console.upload(share, [content(16 << 20, 5)])
    view = await console.settled(share, timeout=120)
    if view:
        check(all(s == ("delivered", None) for s in console.statuses(view).values()), f"nine delivered: {view}")
    lines = [l for l in fleet.lines() if l["event"] in ("files_first_frame", "files_ended")]
    first_end = next((i for i, l in enumerate(lines) if l["event"] == "files_ended"), len(lines))
    before = sum(1 for l in lines[:first_end] if l["event"] == "files_first_frame")
    check(before <= 8, f"at most 8 first frames before a download ends: {before}")
    check(sum(1 for l in lines if l["event"] == "files_first_frame") == 9, "nine first frames in all")
    fleet.stop()


async def damage(console):
    truncated = sim("truncated", 10, files="drop-after:1", extra=("--files-retry", "1500"))
    changed = sim("changed", 11, files="drop-after:1", extra=("--files-retry", "1500"))
    late = sim("late", 12, files="hold:1000")
    await console.online([pc(10), pc(11), pc(12)])

    for fleet, n, name, hurt, error in [
            (truncated, 10, "t.bin", lambda f: os.truncate(f, 300_000), "the files stopped arriving"),
            (changed, 11, "c.bin", None, "c.bin arrived damaged")]:
        share = new_share_id()
        check(await console.offer(share, [(name, 600_000)], [pc(n)]) == "ok", f"offer {name}")
        await console.upload(share, [content(600_000, n)])
        await fleet.until("files_ended", what="the first, cut download")
        stored = os.path.join(SHARES, share, "0")
        if hurt:
            hurt(stored)
        else:
            with open(stored, "r+b") as f:
                f.seek(400_000)
                byte = f.read(1)
                f.seek(400_000)
                f.write(bytes([byte[0] ^ 1]))
        view = await console.settled(share)
        if view:
            check(console.statuses(view) == {pc(n): ("failed", error)}, f"{name}: {view}")
    await log_line("files download ended early: early eof")

    share = new_share_id()
    check(await console.offer(share, [("d.bin", 600_000)], [pc(12)]) == "ok", "offer d.bin")
    await console.upload(share, [content(600_000, 12)])
    await late.until("files_first_frame", what="the held download")
    await console.quiet()  # every event so far, the uploaded view included
    before = len(console.shares.get(share, []))
    await console.ws.send(upload_frame(share, 0, b"late"))
    await log_line(f"upload failed: the upload is already complete share={share}")
    view = await console.settled(share)
    views = console.shares.get(share, [])
    check(len(views) == before + 1, f"the late piece sent no event: {views[before:]}")
    if view:
        check(console.statuses(view) == {pc(12): ("delivered", None)}, f"late piece changed nothing: {view}")
    check(len(late.lines("files_requested")) == 1, "one download despite the late piece")
    for fleet in (truncated, changed, late):
        fleet.stop()


async def large_share_and_the_share_limit(console):
    fleet = sim("large", 13, count=2, extra=("--files-dir", os.path.join(WORK, "got")))
    await console.online([pc(13), pc(14)])
    before = vm_hwm_kib()
    share = new_share_id()
    size = 150 << 20
    check(await console.offer(share, [("large.bin", size)], [pc(13), pc(14)]) == "ok", "offer 150 MiB")
    digest = hashlib.sha256()
    for at in range(0, size, PIECE):
        piece = os.urandom(min(PIECE, size - at))
        digest.update(piece)
        await console.ws.send(upload_frame(share, 0, piece))
    view = await console.settled(share, timeout=300)
    if view:
        check(all(s == ("delivered", None) for s in console.statuses(view).values()), f"150 MiB delivered: {view}")
    for n in (13, 14):
        kept = os.path.join(WORK, "got", pc(n), share, "0")
        got = hashlib.sha256()
        with open(kept, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                got.update(block)
        check(got.hexdigest() == digest.hexdigest(), f"{pc(n)} holds the same bytes")
        os.remove(kept)
    growth = vm_hwm_kib() - before
    print(f"VmHWM growth over the 150 MiB share: {growth} KiB", flush=True)
    check(growth < 64 * 1024, f"VmHWM grew by {growth} KiB")

    # Four shares not done refuse a fifth; one settling makes room.
    waiting = [new_share_id() for _ in range(4)]
    for s in waiting:
        check(await console.offer(s, [("w.bin", 10)], [pc(13)]) == "ok", "an unsettled share")
    check(await console.offer(new_share_id(), [("w.bin", 10)], [pc(13)]) == STILL_ON_THEIR_WAY, "the fifth")
    await console.ws.send(upload_frame(waiting[0], 1, b"x"))  # a piece of the wrong file ends that upload
    view = await console.settled(waiting[0])
    if view:
        check(console.statuses(view) == {pc(13): ("failed", NOT_FINISHED)}, f"ended upload: {view}")
    check(await console.offer(new_share_id(), [("w.bin", 10)], [pc(13)]) == "ok", "room again")
    fleet.stop()


async def main_scenarios():
    console = await ShareConsole.open(URL, first=True)
    agent = await PcAgent.connect(AGENT_PORT, PY, "pc-py")
    await console.online(["pc-py"])
    for step in (one_share_end_to_end, frames_as_written):
        print("==", step.__name__, flush=True)
        await step(console, agent)
    print("== the_door", flush=True)
    share = await the_door(console, agent)
    await after_disconnect(console, agent, share)
    for step in (behaviour_table, nine_pcs_share_eight_slots, damage, large_share_and_the_share_limit):
        print("==", step.__name__, flush=True)
        await step(console)


# ---------------------------------------------------------------- disk

def remount(options):
    subprocess.run(["umount", SHARES], check=False)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "kiv-full", SHARES])
    check(done.returncode == 0, f"mount tmpfs {options}")


async def disk_scenarios():
    console = await ShareConsole.open(URL, first=True)
    fleet = sim("disk", 1)
    await console.online([pc(1)])

    full = new_share_id()
    check(await console.offer(full, [("two.bin", 2 << 20)]) == "ok", "offer 2 MiB on 1 MiB")
    await console.upload(full, [content(2 << 20, 6)])
    view = await console.settled(full)
    if view:
        check(console.statuses(view) == {pc(1): ("failed", NOT_FINISHED)}, f"full disk: {view}")
    await log_line(f"upload failed: No space left on device share={full}")
    check([r[3:5] for r in audit_of() if r[5] == "two.bin \u00b7 2.0 MB"] == [(1, 0)], f"audit: {audit_of()}")

    small = new_share_id()
    data = content(100 << 10, 7)
    check(await console.offer(small, [("small.bin", len(data))]) == "ok", "offer 100 KiB")
    await console.upload(small, [data])
    view = await console.settled(small)
    if view:
        check(console.statuses(view) == {pc(1): ("delivered", None)}, f"after the full disk: {view}")

    # No inode left for the share's folder, then none for its first empty file.
    remount("size=1m,nr_inodes=1,mode=0700")
    got = await console.offer(new_share_id(), [("x", 10)])
    check(got == "could not keep the files: No space left on device", f"no folder: {got}")
    remount("size=1m,nr_inodes=2,mode=0700")
    empty = new_share_id()
    got = await console.offer(empty, [("e", 0), ("x", 10)])
    check(isinstance(got, str) and "No space left on device" in got and not got.startswith("could not keep"),
          f"no empty file: {got}")
    check(not os.path.exists(os.path.join(SHARES, empty)), "the folder of the refused share is gone")
    fleet.stop()


async def main():
    try:
        if WHICH == "main":
            await main_scenarios()
        else:
            await disk_scenarios()
    except Exception as error:  # a scenario that broke off counts as a failure
        check(False, f"scenario raised {type(error).__name__}: {error}")
    finally:
        Sim.stop_all()


asyncio.run(main())
sys.exit(exit_status())
