"""Reads a certificate with python3-cryptography and prints what the
profile checks need as JSON.

Usage: cert_profile.py CERT_PEM ISSUER_PEM
"""
import datetime
import hashlib
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

Encoding = serialization.Encoding
PublicFormat = serialization.PublicFormat


def key_bits(public_key):
    if isinstance(public_key, ec.EllipticCurvePublicKey):
        return public_key.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    if isinstance(public_key, ed25519.Ed25519PublicKey):
        return public_key.public_bytes(Encoding.Raw, PublicFormat.Raw)
    raise SystemExit("unexpected key type")


def describe(value):
    if isinstance(value, x509.KeyUsage):
        names = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
                 "key_agreement", "key_cert_sign", "crl_sign"]
        return [n for n in names if getattr(value, n)]
    if isinstance(value, x509.BasicConstraints):
        return {"ca": value.ca, "path_length": value.path_length}
    if isinstance(value, x509.SubjectKeyIdentifier):
        return value.digest.hex()
    if isinstance(value, x509.AuthorityKeyIdentifier):
        return {"key_identifier": value.key_identifier.hex(),
                "issuer": value.authority_cert_issuer is not None,
                "serial": value.authority_cert_serial_number is not None}
    if isinstance(value, x509.SubjectAlternativeName):
        return [str(name.value) for name in value]
    if isinstance(value, x509.ExtendedKeyUsage):
        return [oid._name for oid in value]
    return "unknown"


def names(name):
    return [[attribute.oid._name, attribute.value, attribute._type.name]
            for rdn in name.rdns for attribute in rdn]


def main():
    cert = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
    issuer = x509.load_pem_x509_certificate(open(sys.argv[2], "rb").read())
    public_key = cert.public_key()
    spki = public_key.public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)
    serial = int.from_bytes(hashlib.sha256(key_bits(public_key)).digest()[:20], "big") & ~(1 << 159)
    try:
        issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                   ec.ECDSA(cert.signature_hash_algorithm))
        signature_valid = True
    except Exception:
        signature_valid = False
    now = datetime.datetime.utcnow()
    print(json.dumps({
        "version": cert.version.name,
        "subject": names(cert.subject),
        "subject_rdn_sizes": [len(rdn) for rdn in cert.subject.rdns],
        "issuer_is_authority_subject": cert.issuer.public_bytes() == issuer.subject.public_bytes(),
        "serial_from_key": cert.serial_number == serial,
        "validity_seconds": int((cert.not_valid_after - cert.not_valid_before).total_seconds()),
        "started_an_hour_ago": abs((now - cert.not_valid_before).total_seconds() - 3600) < 120,
        "signature_algorithm": cert.signature_algorithm_oid._name,
        "signature_valid": signature_valid,
        "extensions": [[e.oid._name, e.critical, describe(e.value)] for e in cert.extensions],
        "spki_key_id": hashlib.sha256(spki).digest()[:20].hex(),
        "issuer_spki_key_id": hashlib.sha256(issuer.public_key().public_bytes(
            Encoding.DER, PublicFormat.SubjectPublicKeyInfo)).digest()[:20].hex(),
        "spki": spki.hex(),
    }))


if __name__ == "__main__":
    main()
