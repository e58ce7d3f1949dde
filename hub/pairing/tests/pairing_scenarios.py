"""Adding PCs to a running kiv-hub, end to end, with independent peers: an
agent built on python3-spake2, python3-cryptography and python3-websockets
pairs on "/pair" while an admin console opens Add PCs and approves it; the
paired PC connects on "/agent", renews its certificate when its row is aged
in hub.db with sqlite3, and is woken by wake-on-LAN; a second hub runs the
development window; kiv-sim-agent pairs and connects its PCs.

Run inside a network namespace of its own (only lo up), as root:
    unshare --net /usr/bin/python3 pairing_scenarios.py KIV_HUB KIV_SIM_AGENT WORK_DIR
Exits 0 when every check passed."""

import asyncio
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import sqlite3
import ssl
import struct
import subprocess
import sys
import time

import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
from spake2 import SPAKE2_Symmetric

from console_peer import NumberingConsole, check, failures

HUB_BINARY, SIM_AGENT, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
CONSOLE_URL = "ws://127.0.0.1:7400/console"
PC_HOST = "127.0.0.1:7401"
SERVER_NAME = "talvek-kiv-hub"
IDENTITY = b"talvek-kiv/control/pairing/v1"
PIN = "correct-horse-9"
RENEW_AFTER_MS = 28_944_000_000

NOT_VALID = "Pairing request is not valid."
CLOSED = "Pairing is closed. Ask a lab admin to open Add PCs in the console."
ALREADY = "This PC is already in the lab. In Talvek Kiv choose Get Info, then Remove from Lab, and pair it again."
WRONG = "That code is not right."
DECLINED = "A lab admin declined this PC."
NO_LONGER = "That PC is no longer waiting."
DEV_WARNING = "DEVELOPMENT pairing: fixed code, PCs approved automatically. Never use this in a school."



async def until(predicate, what, limit=15.0):
    """Waits for predicate() with a deadline; a failed check when it never holds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        await asyncio.sleep(0.05)
    return check(predicate(), what)


# --- the hub program ------------------------------------------------------

class Hub:
    def __init__(self, name, *extra):
        self.data = os.path.join(WORK, name)
        self.log_path = self.data + ".log"
        env = dict(os.environ, KIV_REPORT_URL="off",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(WORK, "no-bus"))
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [HUB_BINARY, "--data-dir", self.data, "--console-bind", "127.0.0.1:7400",
                 "--agent-bind", "127.0.0.1:7401", *extra],
                stdout=log, stderr=subprocess.STDOUT, env=env)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    async def ready(self):
        return await until(lambda: "lab CA ready" in self.log() and "hub: console on" in self.log(),
                           "the hub starts", 30)

    @property
    def db(self):
        return os.path.join(self.data, "hub.db")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def sql(path, statement, *args):
    conn = sqlite3.connect(path, timeout=5)
    try:
        conn.execute("PRAGMA busy_timeout = 5000")
        rows = conn.execute(statement, args).fetchall()
        conn.commit()
        return rows
    finally:
        conn.close()


# --- the agent ------------------------------------------------------------

def der_of_cert(pem):
    return x509.load_pem_x509_certificate(pem.encode()).public_bytes(serialization.Encoding.DER)


class Exchange:
    """One side of the key exchange and the tags made with its key."""

    def __init__(self, code):
        self.party = SPAKE2_Symmetric(code.encode("ascii"), idSymmetric=IDENTITY)
        self.message = self.party.start()

    def finish(self, peer):
        self.key = self.party.finish(peer)
        first, second = sorted([self.message, peer])
        self.context = hashlib.sha256(struct.pack(">Q", len(first)) + first +
                                      struct.pack(">Q", len(second)) + second).digest()

    def tag(self, label, payload):
        data = label.encode("ascii") + b"\x00" + self.context + hashlib.sha256(payload).digest()
        return hmac.new(self.key, data, hashlib.sha256).digest()


def device(pc_id, mac=None):
    return {"id": pc_id, "hostname": "host-" + pc_id, "os": "Debian 12", "agent_version": "1.0.0",
            "mac": mac, "hardware": {"maker": "Lenovo", "model": "M70q", "serial": None}}


def new_request(common_name="ignored-by-the-hub"):
    key = ec.generate_private_key(ec.SECP256R1())
    csr = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
           .sign(key, hashes.SHA256()))
    return key, csr


def pair_tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the PC has no authority yet: the tags prove the hub
    return ctx


class PairingPc:
    def __init__(self, pc_id, mac=None):
        self.id = pc_id
        self.mac = mac
        self.ws = None

    async def connect(self):
        self.ws = await websockets.connect(f"wss://{PC_HOST}/pair", ssl=pair_tls(), server_hostname=SERVER_NAME,
                                           max_size=None, ping_interval=None)

    async def send(self, message):
        await self.ws.send(message if isinstance(message, str) else json.dumps(message))

    async def reply(self, limit=15):
        try:
            return json.loads(await asyncio.wait_for(self.ws.recv(), limit))
        except websockets.ConnectionClosed:
            return None

    async def start(self, code, **override):
        """Connects and sends start; the first reply."""
        await self.connect()
        self.exchange = Exchange(code)
        start = {"type": "start", "protocol": 1, "device": device(self.id, self.mac),
                 "pake": self.exchange.message.hex()}
        start.update(override)
        await self.send(start)
        return await self.reply()

    async def send_csr(self, challenge, tag_mode="right"):
        """Checks the challenge, sends the request with its tag; the next reply."""
        self.exchange.finish(bytes.fromhex(challenge["pake"]))
        self.ca_pem = challenge["ca_pem"]
        self.ca_der = der_of_cert(self.ca_pem)
        self.challenge_ok = hmac.compare_digest(self.exchange.tag("hub:ca-certificate", self.ca_der),
                                                bytes.fromhex(challenge["tag"]))
        self.key, csr = new_request()
        csr_der = csr.public_bytes(serialization.Encoding.DER)
        tag = self.exchange.tag("agent:certificate-request", csr_der)
        if tag_mode == "wrong":
            tag = bytes([tag[0] ^ 1]) + tag[1:]
        elif tag_mode == "short":
            tag = tag[:31]
        elif tag_mode == "over pem":
            tag = self.exchange.tag("agent:certificate-request", csr.public_bytes(serialization.Encoding.PEM))
        await self.send({"type": "csr", "csr_pem": csr.public_bytes(serialization.Encoding.PEM).decode(),
                         "tag": tag.hex()})
        return await self.reply()

    def take_certificate(self, approved):
        self.cert_pem = approved["cert_pem"]
        self.cert_ok = hmac.compare_digest(self.exchange.tag("hub:issued-certificate", der_of_cert(self.cert_pem)),
                                           bytes.fromhex(approved["tag"]))
        self.save(self.key, self.cert_pem)

    def save(self, key, cert_pem):
        folder = os.path.join(WORK, "pc-" + self.id)
        os.makedirs(folder, exist_ok=True)
        self.key_file = os.path.join(folder, "key.pem")
        self.cert_file = os.path.join(folder, "cert.pem")
        with open(self.key_file, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        with open(self.cert_file, "w") as f:
            f.write(cert_pem)

    async def close(self):
        if self.ws:
            await self.ws.close()


def agent_tls(ca_pem, cert_file, key_file):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(cadata=ca_pem)
    ctx.load_cert_chain(cert_file, key_file)
    return ctx


async def agent_connect(pc, cert_file=None, key_file=None):
    ctx = agent_tls(pc.ca_pem, cert_file or pc.cert_file, key_file or pc.key_file)
    return await websockets.connect(f"wss://{PC_HOST}/agent", ssl=ctx, server_hostname=SERVER_NAME,
                                    max_size=None, ping_interval=None)


async def hello(ws, pc):
    await ws.send(json.dumps({"type": "hello", "protocol": 1, "device": device(pc.id, pc.mac), "features": []}))
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


async def next_agent_message(ws, limit=10):
    try:
        return json.loads(await asyncio.wait_for(ws.recv(), limit))
    except asyncio.TimeoutError:
        return None


# --- scenarios ------------------------------------------------------------

async def approved_pc(admin, pc_id, code, mac=None):
    """A PC paired through admin approval; its certificate kept in its folder."""
    pc = PairingPc(pc_id, mac)
    challenge = await pc.start(code)
    waiting = await pc.send_csr(challenge)
    check(waiting == {"type": "waiting"}, f"{pc_id} waits: {waiting}")
    view = await admin.pairing(lambda p: any(w["hostname"] == "host-" + pc_id for w in p["waiting"]),
                               f"{pc_id} listed as waiting")
    entry = next(w for w in view["waiting"] if w["hostname"] == "host-" + pc_id)
    check(await admin.done(type="approve_pairing", pairing_id=entry["id"]) == "ok", f"{pc_id} approved")
    approved = await pc.reply()
    check(approved and approved["type"] == "approved", f"{pc_id} gets approved: {approved}")
    if approved and approved["type"] == "approved":
        pc.take_certificate(approved)
    await pc.close()
    return pc, entry


async def main_hub_scenarios():
    hub = Hub("lab")
    if not await hub.ready():
        print(hub.log())
        return None
    admin = await NumberingConsole.admin(CONSOLE_URL, first=True, pin=PIN)
    check(admin.welcome["type"] == "welcome", "console welcome")

    # Closed: nobody opened Add PCs.
    pc = PairingPc("pc-00")
    check(await pc.start("123456") == {"type": "refused", "reason": CLOSED}, "pairing closed")
    await pc.close()

    check(await admin.done(type="open_pairing") == "ok", "open_pairing")
    opened = await admin.pairing(lambda p: p["code"] is not None, "pairing event with a code")
    code = opened["code"]
    check(re.fullmatch(r"[0-9]{6}", code) is not None, "six-digit code")
    check(opened["failures"] == 0 and opened["waiting"] == [], "fresh window")

    # Starts that are no readable start, as one table: refused, nothing counted.
    invalid = [
        ("csr first", {"type": "csr", "csr_pem": "x", "tag": "00"}),
        ("protocol 2", dict(protocol=2)),
        ("id with a space", dict(device=device("pc 01"))),
        ("id of 65 bytes", dict(device=device("p" * 65))),
        ("odd-length pake", dict(pake="abc")),
    ]
    for name, change in invalid:
        pc = PairingPc("pc-09")
        if change.get("type") == "csr":
            await pc.connect()
            await pc.send(change)
            reply = await pc.reply()
        else:
            reply = await pc.start(code, **change)
        check(reply == {"type": "refused", "reason": NOT_VALID}, f"{name}: {reply}")
        await pc.close()

    # The right code with an admin's approval.
    pc1 = PairingPc("pc-01", "52:54:00:12:34:56")
    challenge = await pc1.start(code)
    check(challenge["type"] == "challenge" and list(challenge) == ["type", "pake", "ca_pem", "tag"],
          f"challenge members in order: {challenge}")
    check(re.fullmatch(r"[0-9a-f]{66}", challenge["pake"]) is not None, "pake: 66 lowercase hex digits")
    check(re.fullmatch(r"[0-9a-f]{64}", challenge["tag"]) is not None, "tag: 64 lowercase hex digits")
    waiting = await pc1.send_csr(challenge)
    check(pc1.challenge_ok, "the challenge's tag checks over the authority's DER")
    fingerprint = hashlib.sha256(pc1.ca_der).hexdigest()
    short = " ".join(fingerprint[i:i + 4] for i in range(0, 32, 4))
    check(admin.welcome["lab_fingerprint"] == short, f"lab fingerprint {admin.welcome['lab_fingerprint']}")
    check(waiting == {"type": "waiting"}, f"waiting: {waiting}")
    view = await admin.pairing(lambda p: len(p["waiting"]) == 1, "the admin sees the waiting PC")
    entry = view["waiting"][0] if view else {}
    check(set(entry) == {"id", "hostname", "os", "mac", "hardware", "asked_at"}, f"waiting entry {entry}")
    check(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", entry["id"])
          is not None, "pairing id is a UUID v4")
    check((entry["hostname"], entry["os"], entry["mac"]) == ("host-pc-01", "Debian 12", "52:54:00:12:34:56"),
          f"entry fields {entry}")
    check(entry["hardware"] == {"maker": "Lenovo", "model": "M70q", "serial": None}, "hardware with serial null")
    check(await admin.done(type="approve_pairing", pairing_id=entry["id"]) == "ok", "approve_pairing done")
    approved = await pc1.reply()
    check(approved and approved["type"] == "approved", f"approved: {approved}")
    pc1.take_certificate(approved)
    check(pc1.cert_ok, "the approved tag checks over the certificate's DER")
    cert = x509.load_pem_x509_certificate(pc1.cert_pem.encode())
    ca = x509.load_pem_x509_certificate(pc1.ca_pem.encode())
    check(cert.subject == x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "pc-01")]), f"subject {cert.subject}")
    check(cert.issuer == ca.subject, "issued by the authority")
    ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
    check(cert.public_key().public_numbers() == pc1.key.public_key().public_numbers(), "the CSR's key")
    eku = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    check(list(eku) == [ExtendedKeyUsageOID.CLIENT_AUTH], "clientAuth")
    usage = cert.extensions.get_extension_for_class(x509.KeyUsage)
    check(usage.critical and usage.value.digital_signature, "digitalSignature, critical")
    days = (cert.not_valid_after - cert.not_valid_before).days
    check(364 <= days <= 366, f"about 365 days: {days}")
    await pc1.close()
    added = await admin.next_event(lambda e: e["type"] == "device" and e["device"]["id"] == "pc-01",
                                   "device event for the paired PC")
    check(added and added["device"]["presence"] == "offline", f"paired PC offline: {added}")
    check(len(await admin.audit("pair")) == 1, "audit pair")

    # A known id is refused before the window is looked at.
    pc = PairingPc("pc-01")
    check(await pc.start(code) == {"type": "refused", "reason": ALREADY}, "known id refused")
    await pc.close()

    # A wrong code, then a pake that cannot finish (32 bytes).
    pc = PairingPc("pc-05")
    challenge = await pc.start("000000" if code != "000000" else "111111")
    check(await pc.send_csr(challenge) == {"type": "refused", "reason": WRONG}, "wrong code")
    await pc.close()
    await admin.pairing(lambda p: p["failures"] == 1, "failures 1 after a wrong code")
    pc = PairingPc("pc-05")
    check(await pc.start(code, pake="ab" * 32) == {"type": "refused", "reason": NOT_VALID}, "32-byte pake")
    await pc.close()
    await admin.pairing(lambda p: p["failures"] == 2, "failures 2 after a 32-byte pake")

    # Reject, then approving the same id; a PC that closes while waiting.
    pc = PairingPc("pc-06")
    await pc.send_csr(await pc.start(code))
    view = await admin.pairing(lambda p: any(w["hostname"] == "host-pc-06" for w in p["waiting"]), "pc-06 waits")
    rejected_id = next(w["id"] for w in view["waiting"] if w["hostname"] == "host-pc-06")
    check(await admin.done(type="reject_pairing", pairing_id=rejected_id) == "ok", "reject_pairing done")
    check(await pc.reply() == {"type": "refused", "reason": DECLINED}, "declined")
    await pc.close()
    check(await admin.done(type="approve_pairing", pairing_id=rejected_id) == NO_LONGER, "no longer waiting")
    check(len(await admin.audit("pair_reject")) == 1, "audit pair_reject")
    pc = PairingPc("pc-07")
    await pc.send_csr(await pc.start(code))
    await admin.pairing(lambda p: any(w["hostname"] == "host-pc-07" for w in p["waiting"]), "pc-07 waits")
    await pc.close()
    await admin.pairing(lambda p: not any(w["hostname"] == "host-pc-07" for w in p["waiting"]),
                        "pc-07 leaves the list when it closes")

    # Two more PCs for wake-on-LAN: pc-02 will be online, pc-03 has a bad MAC text.
    pc2, _ = await approved_pc(admin, "pc-02", code, "52:54:00:aa:bb:02")
    pc3, _ = await approved_pc(admin, "pc-03", code, "52:54:00:12:34")

    # The paired PC on "/agent": welcome, and online for the console.
    ws = await agent_connect(pc1)
    welcome = await hello(ws, pc1)
    check(welcome["type"] == "welcome" and welcome["protocol"] == 1, f"agent welcome {welcome}")
    await admin.next_event(lambda e: e["type"] == "device" and e["device"]["id"] == "pc-01"
                           and e["device"]["presence"] == "online", "pc-01 online")
    await ws.close()
    await admin.next_event(lambda e: e["type"] == "device" and e["device"]["id"] == "pc-01"
                           and e["device"]["presence"] == "offline", "pc-01 offline again")
    await renewal_scenarios(hub, admin, pc1, ca)

    # Five wrong codes on a reopened window, mixing wrong tags and closing
    # after the challenge.
    check(await admin.done(type="open_pairing") == "ok", "reopen")
    code = (await admin.pairing(lambda p: p["code"] is not None and p["failures"] == 0, "reopened"))["code"]
    for i, mode in enumerate(["wrong", "close", "short", "over pem", "close"]):
        pc = PairingPc(f"pc-2{i}")
        challenge = await pc.start(code)
        if mode == "close":
            await pc.close()
        else:
            check(await pc.send_csr(challenge, mode) == {"type": "refused", "reason": WRONG}, f"tag {mode}")
            await pc.close()
    withdrawn = await admin.pairing(lambda p: p["code"] is None, "fifth wrong code withdraws the window")
    check(withdrawn is not None and withdrawn["expires_at"] is None and withdrawn["failures"] == 0,
          f"no window: {withdrawn}")
    pc = PairingPc("pc-30")
    check(await pc.start(code) == {"type": "refused", "reason": CLOSED}, "closed after five wrong codes")
    await pc.close()

    await wake_scenarios(hub, admin, pc2)
    await sim_agent_with_approval(hub, admin)
    await admin.close()
    hub.stop()
    log = hub.log()
    check(code not in log, "the code never reaches the log")
    check(pc1.cert_pem.split("\n")[1] not in log, "certificates never reach the log")
    return hub


async def renewal_scenarios(hub, admin, pc1, ca):
    """An unasked renew, then the renewal of a certificate aged in hub.db."""
    # An unasked renew on a fresh certificate: nothing comes back, the connection stays.
    ws = await agent_connect(pc1)
    await hello(ws, pc1)
    _, csr = new_request()
    await ws.send(json.dumps({"type": "renew", "csr_pem": csr.public_bytes(serialization.Encoding.PEM).decode()}))
    await until(lambda: "certificate request the hub did not ask for ignored" in hub.log(), "unasked renew logged")
    await ws.ping()
    check(await next_agent_message(ws, 1) is None, "nothing answers an unasked renew")
    check(len(await admin.audit("renew_cert")) == 0, "no renewal audited")
    await ws.close()
    await admin.next_event(lambda e: e["type"] == "device" and e["device"]["id"] == "pc-01"
                           and e["device"]["presence"] == "offline", "pc-01 offline again")

    # Renewal: the row aged to the renewal age.
    sql(hub.db, "UPDATE certs SET issued = issued - ? WHERE device_id = 'pc-01'", RENEW_AFTER_MS)
    ws = await agent_connect(pc1)
    await hello(ws, pc1)
    renew = await next_agent_message(ws)
    check(renew == {"type": "renew"}, f"asked to renew: {renew}")
    new_key, csr = new_request("pc-99")
    await ws.send(json.dumps({"type": "renew", "csr_pem": csr.public_bytes(serialization.Encoding.PEM).decode()}))
    answer = await next_agent_message(ws)
    check(answer and answer["type"] == "certificate", f"renewed certificate: {answer}")
    await ws.close()
    old_cert_file, old_key_file = pc1.cert_file, pc1.key_file
    if answer and answer["type"] == "certificate":
        renewed = x509.load_pem_x509_certificate(answer["cert_pem"].encode())
        check(renewed.subject == x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "pc-01")]), "renewed CN")
        check(renewed.issuer == ca.subject, "renewed by the authority")
        ca.public_key().verify(renewed.signature, renewed.tbs_certificate_bytes,
                               ec.ECDSA(renewed.signature_hash_algorithm))
        check(renewed.public_key().public_numbers() == new_key.public_key().public_numbers(), "the new key")
        new_folder = os.path.join(WORK, "pc-01-renewed")
        os.makedirs(new_folder, exist_ok=True)
        new_cert_file, new_key_file = os.path.join(new_folder, "cert.pem"), os.path.join(new_folder, "key.pem")
        with open(new_key_file, "wb") as f:
            f.write(new_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
        with open(new_cert_file, "w") as f:
            f.write(answer["cert_pem"])
        entries = await admin.audit("renew_cert")
        check(len(entries) == 1 and entries[0]["actor"] == "host-pc-01" and entries[0]["targets"] == "host-pc-01"
              and entries[0]["sent"] == 1 and entries[0]["ok"] == 1, f"renew_cert audited: {entries}")
        # The new certificate retires the old one.
        ws = await agent_connect(pc1, new_cert_file, new_key_file)
        welcome = await hello(ws, pc1)
        check(welcome["type"] == "welcome", "welcome with the renewed certificate")
        await until(lambda: re.search(r"PC uses its renewed certificate.*retired=1", hub.log()) is not None,
                    "renewed certificate logged with retired=1")
        check(await next_agent_message(ws, 1) is None, "a new certificate is not asked to renew")
        await ws.close()
        try:
            ws = await agent_connect(pc1, old_cert_file, old_key_file)
            check(False, "the retired certificate is refused")
            await ws.close()
        except websockets.InvalidStatusCode as refused:
            check(refused.status_code == 403, f"retired certificate: {refused.status_code}")
        await admin.next_event(lambda e: e["type"] == "device" and e["device"]["id"] == "pc-01"
                               and e["device"]["presence"] == "offline", "pc-01 offline after renewal")


async def wake_scenarios(hub, admin, pc2):
    capture = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    capture.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    capture.bind(("0.0.0.0", 9))
    capture.setblocking(False)
    online = await agent_connect(pc2)
    await hello(online, pc2)
    await admin.next_event(lambda e: e["type"] == "device" and e["device"]["id"] == "pc-02"
                           and e["device"]["presence"] == "online", "pc-02 online")
    targets = ["pc-01", "pc-02", "pc-03", "ghost", "pc-01"]
    expected_failed = [{"device_id": "pc-02", "error": "PC is already on"},
                       {"device_id": "pc-03", "error": "network card address not known yet"},
                       {"device_id": "ghost", "error": "unknown PC"}]
    # Without a route a broadcast cannot leave.
    result = (await admin.ask(type="wake", targets=targets))["result"]
    check(result["action"] == "wake" and result["sent"] == 4 and result["ok"] == 0, f"unrouted wake {result}")
    check(result["failed"] == expected_failed + [{"device_id": "pc-01",
                                                  "error": "could not send: Network is unreachable"}],
          f"unrouted failures {result['failed']}")
    subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
    result = (await admin.ask(type="wake", targets=targets))["result"]
    check((result["action"], result["sent"], result["ok"], result["failed"]) == ("wake", 4, 1, expected_failed),
          f"routed wake {result}")
    datagram = None
    end = time.monotonic() + 10
    while datagram is None and time.monotonic() < end:
        try:
            datagram = capture.recv(2048)
        except BlockingIOError:
            await asyncio.sleep(0.05)
    check(datagram == b"\xff" * 6 + bytes.fromhex("525400123456") * 16, f"magic packet {datagram!r}")
    check(len(await admin.audit("wake")) == 2, "wake audited twice")
    capture.close()
    await online.close()


def sim_agent(*args, duration=60):
    return subprocess.Popen([SIM_AGENT, *args, "--hub", PC_HOST, "--duration", str(duration)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def connected_pcs(events_file):
    pcs = set()
    if os.path.exists(events_file):
        with open(events_file) as f:
            for line in f:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue  # a line still being written
                if event.get("event") == "connected":
                    pcs.add(event["pc"])
    return pcs


async def sim_agent_run(state, count, base, want):
    events = os.path.join(WORK, base + "-run.jsonl")
    run = sim_agent("run", "--state-dir", state, "--count", str(count), "--base", base, "--events", events,
                    duration=30)
    await until(lambda: len(connected_pcs(events)) == want, f"{want} {base} PCs connect", 30)
    run.terminate()
    run.wait()


async def sim_agent_with_approval(hub, admin):
    """kiv-sim-agent pair waits through waiting until the admin approves."""
    check(await admin.done(type="open_pairing") == "ok", "reopen for the simulated PCs")
    opened = await admin.pairing(lambda p: p["code"] is not None and p["failures"] == 0, "reopened window")
    state = os.path.join(WORK, "sim-approved")
    pair = sim_agent("pair", "--state-dir", state, "--code", opened["code"], "--count", "2", "--base", "simok")
    approved = set()
    end = time.monotonic() + 30
    while len(approved) < 2 and time.monotonic() < end:
        view = await admin.pairing(lambda p: any(w["id"] not in approved for w in p["waiting"]),
                                   "simulated PCs wait")
        if view is None:
            break
        for w in view["waiting"]:
            if w["id"] not in approved:
                check(await admin.done(type="approve_pairing", pairing_id=w["id"]) == "ok", "sim approved")
                approved.add(w["id"])
    out, _ = pair.communicate(timeout=60)
    check(pair.returncode == 0, f"kiv-sim-agent pair with approval: {out.decode()}")
    await sim_agent_run(state, 2, "simok", 2)


async def dev_hub_scenarios():
    hub = Hub("dev", "--dev-pairing-code", "246810")
    if not await hub.ready():
        print(hub.log())
        return
    await until(lambda: DEV_WARNING in hub.log(), "the development warning")
    admin = await NumberingConsole.admin(CONSOLE_URL, first=True, pin=PIN)
    view = await admin.pairing(lambda p: True, "pairing view on the development hub")
    check(view is not None and view["code"] == "246810" and view["expires_at"] is None,
          f"development window {view}")
    pc = PairingPc("dev-01")
    challenge = await pc.start("246810")
    approved = await pc.send_csr(challenge)
    check(approved and approved["type"] == "approved", f"approved without waiting: {approved}")
    await pc.close()
    pc = PairingPc("dev-02")
    check(await pc.send_csr(await pc.start("135790")) == {"type": "refused", "reason": WRONG}, "dev wrong code")
    await pc.close()
    await admin.done(type="close_pairing")
    view = await admin.pairing(lambda p: True, "pairing view after close_pairing")
    check(view is not None and view["code"] == "246810" and view["failures"] == 0,
          f"the development window stays and counts nothing: {view}")

    # Twelve simulated PCs at once: more than the ten places, so some retry.
    state = os.path.join(WORK, "sim-dev")
    events = os.path.join(WORK, "sim-dev-pair.jsonl")
    pair = sim_agent("pair", "--state-dir", state, "--code", "246810", "--count", "12", "--base", "sim",
                     "--events", events)
    out, _ = pair.communicate(timeout=90)
    check(pair.returncode == 0, f"kiv-sim-agent pair of 12: {out.decode()}")
    await sim_agent_run(state, 12, "sim", 12)
    await admin.close()
    hub.stop()
    check(hub.log().count(DEV_WARNING) == 1, "the development warning once")


async def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    await main_hub_scenarios()
    await dev_hub_scenarios()
    if failures:
        print(len(failures), "failed", flush=True)
        sys.exit(1)
    print("all passed", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
