"""Makes test certificates with python3-cryptography.

Usage: make_cert.py OUT_PREFIX KIND [CA_CERT CA_KEY]
KIND: self-signed | expired-client | expired-server | wrong-name-server
Writes OUT_PREFIX.crt and OUT_PREFIX.key (PKCS#8).
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def main():
    prefix, kind = sys.argv[1], sys.argv[2]
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    if kind == "self-signed":
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "talvek-kiv-hub")])
        issuer, signer = subject, key
    else:
        ca = x509.load_pem_x509_certificate(open(sys.argv[3], "rb").read())
        signer = serialization.load_pem_private_key(open(sys.argv[4], "rb").read(), None)
        issuer = ca.subject
        name = "other-name" if kind == "wrong-name-server" else "talvek-kiv-hub"
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    if kind.startswith("expired"):
        start, end = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    else:
        start, end = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=30)
    purpose = ExtendedKeyUsageOID.CLIENT_AUTH if kind.endswith("client") else ExtendedKeyUsageOID.SERVER_AUTH
    dns = "other-name" if kind == "wrong-name-server" else "talvek-kiv-hub"
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.ExtendedKeyUsage([purpose]), False)
               .add_extension(x509.SubjectAlternativeName([x509.DNSName(dns)]), False))
    certificate = builder.sign(signer, hashes.SHA256())
    open(prefix + ".crt", "wb").write(certificate.public_bytes(serialization.Encoding.PEM))
    open(prefix + ".key", "wb").write(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


if __name__ == "__main__":
    main()
