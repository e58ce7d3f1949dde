"""Black-box agent-link scenarios against a running kiv-hub: an independent
agent written here (websockets over ssl with a certificate of the lab), a
console on /console, and fleets of kiv-sim-agent PCs.

Usage: agent_scenarios.py CONSOLE_PORT AGENT_PORT PC_DIR FLEET_DIR SIM_AGENT WORK_DIR
PC_DIR holds key.pem, cert.pem and ca.pem of the PC "pc-py"; FLEET_DIR the
folders of pc-001 to pc-050. Exits 0 when every scenario passed; prints each
failure."""

import asyncio
import json
import os
import re
import ssl
import struct
import subprocess
import sys
import time

import websockets

from console_peer import DeviceConsole, check, failures

CONSOLE_PORT = int(sys.argv[1])
AGENT_PORT = int(sys.argv[2])
PC_DIR = sys.argv[3]
FLEET_DIR = sys.argv[4]
SIM_AGENT = sys.argv[5]
WORK_DIR = sys.argv[6]
CONSOLE_URL = f"ws://127.0.0.1:{CONSOLE_PORT}/console"
AGENT_URL = f"wss://127.0.0.1:{AGENT_PORT}/agent"
ORIGIN = "http://localhost:5173"
PIN = "agent-link-pin-7"
LAB = 'Lab "A" \u1780'
FLEET = [f"pc-{n:03d}" for n in range(1, 51)]
MESSAGE_LIMIT = 4_194_304

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def lab_json(text):
    """The lab name as the hub writes it: JSON escapes, non-ASCII kept."""
    return json.dumps(text, ensure_ascii=False)


def agent_tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(os.path.join(PC_DIR, "ca.pem"))
    ctx.load_cert_chain(os.path.join(PC_DIR, "cert.pem"), os.path.join(PC_DIR, "key.pem"))
    return ctx


async def agent_connect():
    return await websockets.connect(AGENT_URL, ssl=agent_tls(), server_hostname="talvek-kiv-hub",
                                    max_size=None, ping_interval=None, compression=None)


def hello_text(device_id="pc-py", protocol=1, hostname="py-host"):
    return ('{"type":"hello","protocol":%d,"device":{"id":"%s","hostname":%s,"os":"Debian 12",'
            '"agent_version":"9.9.9","mac":"02:00:00:00:00:99","hardware":null},"features":["web"]}'
            % (protocol, device_id, json.dumps(hostname)))


def state_text(locked, mem_used=1000):
    return ('{"type":"state","state":{"locked":%s,"cpu_percent":12,"mem_used_mb":%d,"mem_total_mb":8000}}'
            % ("true" if locked else "false", mem_used))


STATE_UNLOCKED = state_text(False)


async def recv_text(ws, timeout=10):
    frame = await asyncio.wait_for(ws.recv(), timeout)
    check(isinstance(frame, str), f"a text frame, got {frame!r:.80}")
    return frame


async def closed_within(ws, timeout=10):
    """True when the hub ends the connection (after any frames) in time."""
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            await asyncio.wait_for(ws.recv(), max(0.01, end - time.monotonic()))
    except websockets.ConnectionClosed:
        return True
    except asyncio.TimeoutError:
        pass
    return False


def presence(devices, device_id):
    return devices.get(device_id, {}).get("presence")


async def door():
    """Before any hello: an Origin header (even empty) or a missing client
    certificate gets 403."""
    no_cert = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    no_cert.load_verify_locations(os.path.join(PC_DIR, "ca.pem"))
    cases = [
        ("an Origin header", dict(ssl=agent_tls(), origin="https://example.com")),
        ("an empty Origin header", dict(ssl=agent_tls(), extra_headers={"Origin": ""})),
        ("no client certificate", dict(ssl=no_cert)),
    ]
    for name, options in cases:
        status = None
        try:
            ws = await websockets.connect(AGENT_URL, server_hostname="talvek-kiv-hub", compression=None, **options)
            await ws.close()
        except websockets.InvalidStatusCode as refused:
            status = refused.status_code
        check(status == 403, f"{name}: status {status}")


async def hello_rejects():
    """The three rejects of the hello phase, byte for byte, each followed by
    the end of the connection."""
    cases = [
        ("a state first", STATE_UNLOCKED, '{"type":"reject","reason":"expected hello"}'),
        ("protocol 2", hello_text(protocol=2), '{"type":"reject","reason":"protocol 2 not supported; this hub speaks 1"}'),
        ("another PC's id", hello_text(device_id="pc-001"),
         '{"type":"reject","reason":"this certificate belongs to another PC"}'),
    ]
    for name, first, expected in cases:
        ws = await agent_connect()
        await ws.send(first)
        text = await recv_text(ws)
        check(text == expected, f"{name}: reject {text!r}")
        check(await closed_within(ws), f"{name}: connection ends after the reject")


async def independent_agent(console):
    ws = await agent_connect()
    before = int(time.time() * 1000)
    await ws.send(hello_text())
    welcome = await recv_text(ws)
    m = re.fullmatch(r'\{"type":"welcome","protocol":1,"lab_name":%s,"hub_time":(\d+)\}' % re.escape(lab_json(LAB)),
                     welcome)
    if check(m is not None, f"welcome bytes {welcome!r}"):
        check(before - 60_000 <= int(m.group(1)) <= int(time.time() * 1000) + 60_000, "welcome hub_time is now")
    check(await console.until_devices(lambda d: presence(d, "pc-py") == "online", "pc-py online"),
          "console sees pc-py online")
    check(console.devices.get("pc-py", {}).get("hostname") == "py-host", "hostname from the hello")

    await ws.send(STATE_UNLOCKED)
    check(await console.until_devices(lambda d: d.get("pc-py", {}).get("mem_used_mb") == 1000, "state of pc-py"),
          "console sees the state report")

    # A lock from the console: the command frame, then the ack and the result.
    await console.send(type="command", request_id="c-lock", targets=["pc-py"],
                       action={"kind": "lock", "message": "Eyes \"front\"", "blank": False})
    command = await recv_text(ws)
    m = re.fullmatch(r'\{"type":"command","command":\{"id":"(%s)","issued_at":(\d+),'
                     r'"action":\{"kind":"lock","message":"Eyes \\"front\\"","blank":false\}\}\}' % UUID4, command)
    if check(m is not None, f"command bytes {command!r}"):
        await ws.send('{"type":"ack","ack":{"command_id":"%s","ok":true}}' % m.group(1))
    event = await console.until(lambda e: e["type"] == "command_result", "lock result")
    if event:
        check(console.raw_results[-1] ==
              '{"type":"command_result","result":{"request_id":"c-lock","action":"lock","sent":1,"ok":1,"failed":[]}}',
              f"command_result bytes {console.raw_results[-1]!r}")

    # The PC reports what it carried out; an unreadable frame is dropped and
    # the connection stays.
    await ws.send("this is not json")
    await ws.send(state_text(True, 1001))
    check(await console.until_devices(lambda d: d.get("pc-py", {}).get("mem_used_mb") == 1001, "state after junk"),
          "an unreadable frame keeps the connection")

    # The message limit: exactly 4 MiB is read (and is no agent message);
    # one byte more ends the connection, and the hub serves on.
    await ws.send('"' + "a" * (MESSAGE_LIMIT - 2) + '"')
    await ws.send(state_text(True, 1002))
    check(await console.until_devices(lambda d: d.get("pc-py", {}).get("mem_used_mb") == 1002, "state after 4 MiB"),
          "a 4 MiB message keeps the connection")
    await ws.send('"' + "a" * (MESSAGE_LIMIT - 1) + '"')
    check(await closed_within(ws, 20), "a message over 4 MiB ends the connection")
    check(ws.close_code in (1009, 1006), f"close code {ws.close_code}")
    check(await console.until_devices(lambda d: presence(d, "pc-py") == "offline", "pc-py offline"),
          "pc-py offline after the oversized message")

    # Again, now with a line feed in the host name: dropped where it enters
    # the hub, so neither the log, the consoles nor the audit trail see it.
    ws = await agent_connect()
    await ws.send(hello_text(hostname="py\nhost"))
    welcome = await recv_text(ws)
    check(welcome.startswith('{"type":"welcome","protocol":1,'), "the hub takes the PC again")
    # The lock is wanted and the PC reports itself unlocked: the hub locks
    # it again on its own, with a command of the same form.
    await ws.send(STATE_UNLOCKED)
    relock = await recv_text(ws)
    m = re.fullmatch(r'\{"type":"command","command":\{"id":"(%s)","issued_at":(\d+),'
                     r'"action":\{"kind":"lock","message":"Eyes \\"front\\"","blank":false\}\}\}' % UUID4, relock)
    if check(m is not None, f"relock bytes {relock!r}"):
        await ws.send('{"type":"ack","ack":{"command_id":"%s","ok":true}}' % m.group(1))
    await console.send(type="command", request_id="c-unlock", targets=["pc-py"], action={"kind": "unlock"})
    unlock = await recv_text(ws)
    m = re.fullmatch(r'\{"type":"command","command":\{"id":"(%s)","issued_at":(\d+),"action":\{"kind":"unlock"\}\}\}'
                     % UUID4, unlock)
    if check(m is not None, f"unlock bytes {unlock!r}"):
        await ws.send('{"type":"ack","ack":{"command_id":"%s","ok":false,"error":"nope"}}' % m.group(1))
    event = await console.until(lambda e: e["type"] == "command_result" and e["result"]["request_id"] == "c-unlock",
                                "unlock result")
    if event:
        check(console.raw_results[-1] ==
              '{"type":"command_result","result":{"request_id":"c-unlock","action":"unlock","sent":1,"ok":0,'
              '"failed":[{"device_id":"pc-py","error":"nope"}]}}', f"failed result bytes {console.raw_results[-1]!r}")
    await pictures_of_the_agent(console, ws)

    # Hands: a raise keeps its first time when raised again; a lower clears it.
    def hand_of(event):
        if event["type"] != "device" or event["device"]["id"] != "pc-py":
            return None
        return event["device"]["hand"] or {"lowered": True}

    await ws.send('{"type":"hand_raised","note":"help"}')
    first = await console.until(lambda e: (hand_of(e) or {}).get("note") == "help", "hand raised")
    await ws.send('{"type":"hand_raised","note":"still stuck"}')
    again = await console.until(lambda e: (hand_of(e) or {}).get("note") == "still stuck", "hand raised again")
    if first and again:
        check(again["device"]["hand"]["since"] == first["device"]["hand"]["since"], "a second raise keeps since")
        check(again["device"]["hostname"] == "pyhost", "host name without its line feed")
    await ws.send('{"type":"hand_lowered"}')
    check(await console.until(lambda e: (hand_of(e) or {}).get("lowered"), "hand lowered") is not None, "hand lowered")

    # Removed from the lab while connected: the reject, then the close; the
    # same certificate is refused afterwards.
    await console.send(type="unpair", request_id="u1", device_id="pc-py")
    text = await recv_text(ws)
    check(text == '{"type":"reject","reason":"This PC was removed from the lab."}', f"removal reject {text!r}")
    check(await closed_within(ws), "the removed PC's connection ends")
    status = None
    try:
        ws = await agent_connect()
        await ws.close()
    except websockets.InvalidStatusCode as refused:
        status = refused.status_code
    check(status == 403, f"the removed PC's certificate gets {status}")


def agent_picture(taken_at, filler):
    """A thumbnail frame as an agent sends it: a JPEG of 480x300."""
    picture = b"\xff\xd8\xff" + filler * 64
    return b"\x54\x01" + struct.pack(">QHHB", taken_at, 480, 300, 1) + picture


def console_picture(device_id, frame):
    """The same picture as consoles get it: the PC's id put in front."""
    return b"\x54\x01" + bytes([len(device_id)]) + device_id.encode() + frame[2:]


async def next_binary(console, what, timeout=10):
    """The console's next picture, taking text events on the way."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            frame = await asyncio.wait_for(console.ws.recv(), max(0.01, end - time.monotonic()))
        except asyncio.TimeoutError:
            break
        if isinstance(frame, bytes):
            return frame
        console.take(frame)
    check(False, f"console waited in vain for a picture: {what}")
    return None


async def pictures_of_the_agent(console, ws):
    """Watching pc-py: its watch messages byte for byte, its pictures in the
    consoles' form, the rate rule, the latest picture for a console that
    starts watching, and nothing forwarded once nobody watches."""
    await console.send(type="watch", devices=["pc-py"])
    text = await recv_text(ws)
    check(text == '{"type":"watch","thumbnails":{"every_ms":1000,"width":480},"live":false,"control":false}',
          f"watch message {text!r}")
    first, too_soon, later = agent_picture(1, b"a"), agent_picture(2, b"b"), agent_picture(3, b"c")
    await ws.send(first)
    await ws.send(too_soon)
    got = await next_binary(console, "the first picture")
    check(got == console_picture("pc-py", first), "the console form of the first picture, byte for byte")
    # The hub takes one picture per half period by its own clock: the one
    # right after the first is dropped, one 700 ms later is forwarded.
    await asyncio.sleep(0.7)
    await ws.send(later)
    got = await next_binary(console, "the later picture")
    # The first one may come twice: forwarded, and as the latest picture of
    # a PC the console has just started to watch.
    while got == console_picture("pc-py", first):
        got = await next_binary(console, "the later picture")
    check(got == console_picture("pc-py", later), "the picture after the pause follows, the early one does not")

    second = await DeviceConsole.open(CONSOLE_URL, ORIGIN, first=False, pin=PIN, lab=LAB)
    await second.send(type="watch", devices=["pc-py"])
    got = await next_binary(second, "the latest picture for a new watcher")
    check(got == console_picture("pc-py", later), "a console that starts watching gets the latest picture first")

    await console.send(type="watch", devices=[])
    await second.send(type="watch", devices=[])
    text = await recv_text(ws)
    check(text == '{"type":"watch","thumbnails":null,"live":false,"control":false}', f"watch-none message {text!r}")
    # Nobody watches: a picture is not forwarded. The state report behind it
    # on the same socket shows the hub has read past it.
    unwatched = agent_picture(4, b"d")
    await ws.send(unwatched)
    await ws.send(state_text(False, 1234))
    seen_binary = False
    end = time.monotonic() + 10
    while time.monotonic() < end and console.devices.get("pc-py", {}).get("mem_used_mb") != 1234:
        frame = await asyncio.wait_for(console.ws.recv(), max(0.01, end - time.monotonic()))
        if isinstance(frame, bytes):
            seen_binary = seen_binary or frame == console_picture("pc-py", unwatched)
        else:
            console.take(frame)
    check(console.devices.get("pc-py", {}).get("mem_used_mb") == 1234, "state after the unwatched picture")
    check(not seen_binary, "no picture forwarded once nobody watches")
    await second.ws.close()


async def fleet_pictures(console):
    """Three simulated PCs sending ten pictures a second while watched: the
    hub forwards at most one per half second per PC."""
    watched = FLEET[:3]
    fleet = Fleet("fleet-pictures", "--thumb-every", "100", "--picture-bytes", "2000", count=3)
    try:
        check(await console.until_devices(lambda d: all(presence(d, pc) == "online" for pc in watched),
                                          "3 PCs online", 60), "3 PCs online")
        await console.send(type="watch", devices=watched)
        counts = {pc: 0 for pc in watched}
        start = time.monotonic()
        window = 3.0
        while time.monotonic() - start < window:
            try:
                frame = await asyncio.wait_for(console.ws.recv(), max(0.01, window - (time.monotonic() - start)))
            except asyncio.TimeoutError:
                break
            if isinstance(frame, bytes):
                check(frame[:2] == b"\x54\x01", "console picture header")
                pc = frame[3:3 + frame[2]].decode()
                counts[pc] = counts.get(pc, 0) + 1
            else:
                console.take(frame)
        elapsed = time.monotonic() - start
        await console.send(type="watch", devices=[])
    finally:
        check(fleet.stop() == 0, "picture fleet exits 0")
    sent = [e for e in fleet.event_lines() if e["event"] == "thumbnail_sent"]
    check(len(sent) >= 3 * 10, f"the PCs sent about ten a second: {len(sent)}")
    for pc in watched:
        check(1 <= counts[pc] <= 2 * elapsed + 2, f"{pc}: {counts[pc]} pictures in {elapsed:.1f} s")
    check(await console.until_devices(lambda d: all(presence(d, pc) == "offline" for pc in watched),
                                      "3 PCs offline", 60), "3 PCs offline")


class Fleet:
    """One kiv-sim-agent process running pc-001 and the PCs after it."""

    def __init__(self, name, *options, count=50):
        self.events = os.path.join(WORK_DIR, f"{name}.events")
        self.out = open(os.path.join(WORK_DIR, f"{name}.out"), "w")
        self.proc = subprocess.Popen(
            [SIM_AGENT, "run", "--hub", f"127.0.0.1:{AGENT_PORT}", "--state-dir", FLEET_DIR, "--count", str(count),
             "--state-every", "0", "--duration", "120", "--stdin-commands", "--events", self.events, *options],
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
        with open(self.events) as f:
            return [json.loads(line) for line in f if line.strip()]


def all_fleet(devices, state):
    return all(presence(devices, pc) == state for pc in FLEET)


async def fleet_commands(console):
    fleet = Fleet("fleet-now")
    try:
        check(await console.until_devices(lambda d: all_fleet(d, "online"), "50 PCs online", 60), "50 PCs online")
        result, _ = await console.command("f-lock", [], {"kind": "lock", "message": None, "blank": False})
        check(result == {"request_id": "f-lock", "action": "lock", "sent": 50, "ok": 50, "failed": []},
              f"lock to all: {result}")
        check(await console.until_devices(lambda d: all(d.get(pc, {}).get("locked") for pc in FLEET),
                                          "50 PCs report locked"), "every PC reports itself locked")
        result, _ = await console.command("f-unlock", FLEET, {"kind": "unlock"})
        check(result is not None and result["sent"] == 50 and result["ok"] == 50, f"unlock all: {result}")
    finally:
        check(fleet.stop() == 0, "fleet exits 0")
    check(await console.until_devices(lambda d: all_fleet(d, "offline"), "50 PCs offline", 60), "50 PCs offline")
    acks = [e for e in fleet.event_lines() if e["event"] == "ack_sent"]
    check(len(acks) == 100 and all(e["ok"] for e in acks), f"100 ok acks sent, got {len(acks)}")

    fleet = Fleet("fleet-silent", "--ack", "10%:never")
    try:
        check(await console.until_devices(lambda d: all_fleet(d, "online"), "50 PCs online again", 60),
              "50 PCs online again")
        result, _ = await console.command("f-lock2", [], {"kind": "lock", "message": None, "blank": True}, 30)
    finally:
        check(fleet.stop() == 0, "second fleet exits 0")
    silent = sorted(e["pc"] for e in fleet.event_lines() if e["event"] == "connected" and e["ack"] == "never")
    check(len(silent) == 5, f"five PCs never answer: {silent}")
    if check(result is not None, "lock with silent PCs answered"):
        check(result["sent"] == 50 and result["ok"] == 45, f"sent 50, ok 45: {result}")
        check(sorted(f["device_id"] for f in result["failed"]) == silent, f"the silent PCs fail: {result['failed']}")
        check(all(f["error"] == "PC did not answer" for f in result["failed"]), "failure text")
    await console.until_devices(lambda d: all_fleet(d, "offline"), "50 PCs offline again", 60)


async def main():
    console = await DeviceConsole.open(CONSOLE_URL, ORIGIN, first=True, pin=PIN, lab=LAB)
    await door()
    await hello_rejects()
    await independent_agent(console)
    await fleet_pictures(console)
    await fleet_commands(console)
    await console.ws.close()


asyncio.run(main())
print("failures:", len(failures), flush=True)
sys.exit(1 if failures else 0)
