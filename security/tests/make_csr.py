"""Makes certificate requests with python3-cryptography.

Usage: make_csr.py KIND
Prints the request PEM, then the SubjectPublicKeyInfo DER in hex on a line
of its own starting with "spki ".
"""
import ipaddress
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier


def main():
    kind = sys.argv[1]
    if kind.startswith("ed25519"):
        key, digest = ed25519.Ed25519PrivateKey.generate(), None
    elif kind.startswith("rsa1024"):
        key, digest = rsa.generate_private_key(65537, 1024), hashes.SHA256()
    elif kind.startswith("p521"):
        key, digest = ec.generate_private_key(ec.SECP521R1()), hashes.SHA512()
    else:
        key, digest = ec.generate_private_key(ec.SECP256R1()), hashes.SHA256()
    builder = x509.CertificateSigningRequestBuilder().subject_name(x509.Name([
        x509.NameAttribute(NameOID.COMMON_NAME, "asked-for-name"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Someone Else"),
    ]))
    if kind.endswith("-full"):
        builder = builder.add_extension(x509.SubjectAlternativeName([
            x509.DNSName("pc.example"), x509.IPAddress(ipaddress.ip_address("10.0.0.7"))]), False)
        builder = builder.add_extension(x509.KeyUsage(True, False, True, False, False, True, False, False, False), True)
        builder = builder.add_extension(x509.ExtendedKeyUsage(
            [ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]), False)
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
    elif kind.endswith("-other-extension"):
        builder = builder.add_extension(x509.OCSPNoCheck(), False)
    elif kind.endswith("-custom-purpose"):
        builder = builder.add_extension(x509.ExtendedKeyUsage([ObjectIdentifier("1.3.6.1.4.1.99999.1")]), False)
    elif kind.endswith("-othername"):
        builder = builder.add_extension(x509.SubjectAlternativeName([
            x509.OtherName(ObjectIdentifier("1.3.6.1.4.1.99999.2"), b"\x0c\x03abc")]), False)
    request = builder.sign(key, digest)
    sys.stdout.write(request.public_bytes(serialization.Encoding.PEM).decode())
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    print("spki", spki.hex())


if __name__ == "__main__":
    main()
