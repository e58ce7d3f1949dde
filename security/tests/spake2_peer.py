"""A pairing peer built on python3-spake2, as the agents are.

Usage: spake2_peer.py CODE first|second [ENTROPY_HEX]
  first:  prints its message, then reads the peer's (hex lines on stdin)
  second: reads the peer's message, then prints its own
Then prints "key HEX" and "context HEX" and answers lines:
  tag LABEL PAYLOAD_HEX         -> "tag HEX"
  verify LABEL PAYLOAD_HEX TAG  -> "verify ok" or "verify bad"
"""
import hashlib
import hmac
import struct
import sys

from spake2 import SPAKE2_Symmetric

IDENTITY = b"talvek-kiv/control/pairing/v1"


def main():
    code = sys.argv[1].encode("ascii")
    order = sys.argv[2]
    kwargs = {"idSymmetric": IDENTITY}
    if len(sys.argv) > 3:
        fixed = bytes.fromhex(sys.argv[3])
        kwargs["entropy_f"] = lambda n: fixed[:n]
    party = SPAKE2_Symmetric(code, **kwargs)

    def read_peer():
        return bytes.fromhex(sys.stdin.readline().strip())

    if order == "first":
        own = party.start()
        print("message", own.hex(), flush=True)
        peer = read_peer()
    else:
        peer = read_peer()
        own = party.start()
        print("message", own.hex(), flush=True)
    key = party.finish(peer)
    first, second = sorted([own, peer])
    context = hashlib.sha256(
        struct.pack(">Q", len(first)) + first + struct.pack(">Q", len(second)) + second
    ).digest()
    print("key", key.hex(), flush=True)
    print("context", context.hex(), flush=True)

    def tag(label, payload):
        data = label.encode("ascii") + b"\x00" + context + hashlib.sha256(payload).digest()
        return hmac.new(key, data, hashlib.sha256).digest()

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "tag":
            print("tag", tag(words[1], bytes.fromhex(words[2])).hex(), flush=True)
        elif words[0] == "verify":
            good = hmac.compare_digest(tag(words[1], bytes.fromhex(words[2])), bytes.fromhex(words[3]))
            print("verify", "ok" if good else "bad", flush=True)


if __name__ == "__main__":
    main()
