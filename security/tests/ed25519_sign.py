"""Signs a file with a new Ed25519 key (python3-cryptography) and prints
the raw public key and the signature in standard base64, one per line."""
import base64
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

key = Ed25519PrivateKey.generate()
with open(sys.argv[1], "rb") as f:
    message = f.read()
public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
print(base64.b64encode(public).decode())
print(base64.b64encode(key.sign(message)).decode())
