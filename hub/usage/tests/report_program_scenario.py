"""kiv-hub sends its usage report to a local HTTPS receiver, trusted only
through the system store: inside the test's own mount and network namespace
a folder holding just the test CA is bind-mounted over /etc/ssl/certs.

Usage (as root): unshare --mount --net python3 report_program_scenario.py \
    KIV_HUB RECEIVER MAKE_CA TESTING_DIR WORK_DIR
Prints "all passed" and exits 0 when every check held."""

import asyncio
import base64
import datetime
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

KIV_HUB, RECEIVER, MAKE_CA, TESTING_DIR, WORK = sys.argv[1:6]
sys.path.insert(0, TESTING_DIR)
from console_peer import DeviceConsole, check, exit_status, run_sql  # noqa: E402

CONSOLE_URL = "ws://127.0.0.1:7400/console"
ORIGIN = "http://localhost:5173"
DATA = os.path.join(WORK, "data")
HUB_DB = os.path.join(DATA, "hub.db")
# The first report check comes 120 s after the start; the wait allows more.
FIRST_CHECK_WAIT = 240


def sh(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, **kw)


def hub_env(report_url):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(KIV_REPORT_URL=report_url, SPDLOG_LEVEL="info",
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(WORK, "no-bus"))
    return env


def start_hub(report_url, log_name):
    log = open(os.path.join(WORK, log_name), "wb")
    hub = subprocess.Popen([KIV_HUB, "--data-dir", DATA, "--console-bind", "127.0.0.1:7400",
                            "--agent-bind", "127.0.0.1:7401"], stdout=log, stderr=subprocess.STDOUT,
                           env=hub_env(report_url))
    end = time.monotonic() + 20
    while time.monotonic() < end:
        with open(os.path.join(WORK, log_name), "rb") as f:
            if b"hub: console on" in f.read():
                return hub
        if hub.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit("kiv-hub did not start:\n" + open(os.path.join(WORK, log_name)).read())


def stop_hub(hub):
    hub.send_signal(signal.SIGTERM)
    check(hub.wait(20) == 0, "kiv-hub ends cleanly on SIGTERM")


async def wait_for_report(console):
    return await console.until(lambda e: e["type"] == "usage" and e["usage"]["last_sent"] is not None,
                               "the usage event after the upload", timeout=FIRST_CHECK_WAIT)


def main():
    sh("ip", "link", "set", "lo", "up")
    sh("mount", "--make-rprivate", "/")
    pki = os.path.join(WORK, "pki")
    os.makedirs(pki)
    sh("sh", MAKE_CA, pki)
    # The system store the hub's libcurl reads holds the test CA alone.
    store = os.path.join(WORK, "certs")
    os.makedirs(store)
    with open(os.path.join(pki, "ca.crt"), "rb") as src, open(os.path.join(store, "ca-certificates.crt"), "wb") as dst:
        dst.write(src.read())
    sh("mount", "--bind", store, "/etc/ssl/certs")

    received = os.path.join(WORK, "received")
    os.makedirs(received)
    receiver = subprocess.Popen([sys.executable, RECEIVER, "--out", received, "--status", "204",
                                 "--cert", os.path.join(pki, "server.crt"), "--key", os.path.join(pki, "server.key")],
                                stdout=subprocess.PIPE)
    port = int(receiver.stdout.readline().split()[1])
    url = f"https://127.0.0.1:{port}/api/reports"

    try:
        # A first run makes the lab; stopped, its store is seeded.
        stop_hub(start_hub("off", "hub-first.log"))
        today = datetime.date.today()
        yesterday = (today - datetime.timedelta(days=1)).isoformat()
        old = (today - datetime.timedelta(days=121)).isoformat()
        run_sql(HUB_DB, f"""INSERT INTO usage_days (day, data) VALUES
            ('{yesterday}', '{{"day":"{yesterday}","teacher_minutes":5}}'),
            ('{old}', '{{"day":"{old}","minutes_on":3}}');""")

        hub = start_hub(url, "hub.log")
        try:
            async def console_part():
                console = await DeviceConsole.open(CONSOLE_URL, ORIGIN, first=True, pin="usage-pin-42", lab="Room 4")
                event = await wait_for_report(console)
                await console.ws.close()
                return event
            event = asyncio.run(console_part())
        finally:
            stop_hub(hub)
        log = open(os.path.join(WORK, "hub.log")).read()

        requests = sorted(n for n in os.listdir(received) if n.startswith("request-"))
        check(len(requests) == 1, f"one report posted, got {len(requests)}")
        request = json.load(open(os.path.join(received, requests[0])))
        headers = {k.lower(): v for k, v in request["headers"]}
        body = base64.b64decode(request["body_b64"])
        report = json.loads(body)
        check(request["path"] == "/api/reports", "posted to the configured path")
        check(headers.get("user-agent") == "Talvek-Kiv/0.1.10", "the User-Agent")
        check(headers.get("content-type") == "application/json", "the content type")

        cert = base64.b64decode(headers["x-kiv-cert"], validate=True)
        signature = base64.b64decode(headers["x-kiv-signature"], validate=True)
        for name, data in (("cert.der", cert), ("sig.der", signature), ("body.bin", body)):
            with open(os.path.join(WORK, name), "wb") as f:
                f.write(data)
        pub = sh("openssl", "x509", "-inform", "DER", "-in", os.path.join(WORK, "cert.der"), "-pubkey", "-noout").stdout
        with open(os.path.join(WORK, "ca.pub"), "wb") as f:
            f.write(pub)
        verified = subprocess.run(["openssl", "dgst", "-sha256", "-verify", os.path.join(WORK, "ca.pub"),
                                   "-signature", os.path.join(WORK, "sig.der"), os.path.join(WORK, "body.bin")],
                                  capture_output=True, text=True)
        check(verified.stdout == "Verified OK\n", "the signature verifies: " + verified.stdout + verified.stderr)
        stored = sh("openssl", "x509", "-in", os.path.join(DATA, "ca.crt"), "-outform", "DER").stdout
        check(cert == stored, "x-kiv-cert is the lab authority's certificate")
        check(report["lab"] == hashlib.sha256(cert).hexdigest()[:32], "lab is the authority's fingerprint")
        days = {d["day"]: d for d in report["days"]}
        check(list(days) == [yesterday], f"yesterday alone is reported: {list(days)}")
        check(days.get(yesterday, {}).get("teacher_minutes") == 5, "yesterday's counts")
        check(report["lab_name"] == "Room 4", "the lab's name")

        check(event is not None and event["usage"] == {"on": True, "sends": True, "last_sent": report["made_at"],
                                                       "last_error": None},
              f"the admin console sees the report sent: {event}")
        check("usage report sent to Talvek days=1" in log, "the hub logs the upload")

        rows = [r[0] for r in run_sql(HUB_DB, "SELECT day FROM usage_days ORDER BY day")]
        check(old not in rows and yesterday in rows, f"the old day is deleted, yesterday kept: {rows}")
        settings = dict(run_sql(HUB_DB, "SELECT key, value FROM settings WHERE key LIKE 'usage_%'"))
        check(settings.get("usage_sent_day") == yesterday, f"usage_sent_day: {settings}")
        check(settings.get("usage_sent_at") == str(report["made_at"]), f"usage_sent_at: {settings}")
        check(settings.get("usage_error") == "", f"usage_error: {settings}")
    finally:
        receiver.send_signal(signal.SIGTERM)
        receiver.wait(10)

    status = exit_status()
    if status == 0:
        print("all passed", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
