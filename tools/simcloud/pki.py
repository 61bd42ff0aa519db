"""Test certificate authority of the simulated cloud.

One self-signed CA issues an intermediate CA, which issues the instance's identity (leaf)
certificate; the CA also issues the HTTPS server certificate. Everything here is test
material: keys are generated on every start (only the CA may be reused from the state
directory, so that a CA bundle built from it stays valid across restarts).
"""

import datetime
import hashlib
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

RSA_BITS = 2048
TENANT_PREFIX = "vqt-tenant:"
INSTANCE_PREFIX = "vqt-instance:"

CA_CERT_FILE = "ca.pem"
CA_KEY_FILE = "ca-key.pem"

_ONE_DAY = datetime.timedelta(days=1)


def new_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=RSA_BITS)


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def _name(common_name, *org_units):
    attrs = [x509.NameAttribute(NameOID.COMMON_NAME, common_name)]
    attrs += [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, ou) for ou in org_units]
    return x509.Name(attrs)


def _builder(subject, issuer_cert, public_key, days):
    now = _now()
    return (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer_cert.subject if issuer_cert is not None else subject)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            # Back-dated an hour so that a peer whose clock runs slightly behind accepts it.
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + days * _ONE_DAY))


def _key_ids(builder, public_key, issuer_key):
    builder = builder.add_extension(
        x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
    return builder.add_extension(
        x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
        critical=False)


def _ca_usage():
    return x509.KeyUsage(digital_signature=True, content_commitment=False,
                         key_encipherment=False, data_encipherment=False, key_agreement=False,
                         key_cert_sign=True, crl_sign=True, encipher_only=False,
                         decipher_only=False)


def _end_entity_usage(key_encipherment):
    return x509.KeyUsage(digital_signature=True, content_commitment=False,
                         key_encipherment=key_encipherment, data_encipherment=False,
                         key_agreement=False, key_cert_sign=False, crl_sign=False,
                         encipher_only=False, decipher_only=False)


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def cert_der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def key_pem(key, fmt="pkcs1"):
    """PEM of a private key, unencrypted, in PKCS#1 ("RSA PRIVATE KEY") or PKCS#8 form."""
    form = {"pkcs1": serialization.PrivateFormat.TraditionalOpenSSL,
            "pkcs8": serialization.PrivateFormat.PKCS8}[fmt]
    return key.private_bytes(serialization.Encoding.PEM, form, serialization.NoEncryption())


def fingerprint(cert):
    """SHA-1 of the DER bytes as lower-case hex pairs joined by ':' (59 characters)."""
    digest = hashlib.sha1(cert_der(cert)).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def tenancy_of(cert):
    """The tenancy id carried by the first subject attribute starting with "vqt-tenant:"."""
    for attr in cert.subject:
        value = attr.value
        if isinstance(value, str) and len(value) >= 11 and value.startswith(TENANT_PREFIX):
            return value[len(TENANT_PREFIX):]
    return ""


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def write_public(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Authority:
    """The CA, the intermediate CA and the current instance identity."""

    def __init__(self, state_dir, tenancy, instance_id, leaf_key_format="pkcs1"):
        self.state_dir = state_dir
        self.leaf_key_format = leaf_key_format
        self.ca_key, self.ca_cert = self._load_or_make_ca()
        self.intermediate_key = new_rsa_key()
        builder = _builder(_name("simcloud intermediate CA"), self.ca_cert,
                           self.intermediate_key.public_key(), 365)
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=0),
                                        critical=True)
        builder = builder.add_extension(_ca_usage(), critical=True)
        builder = _key_ids(builder, self.intermediate_key.public_key(), self.ca_key)
        self.intermediate_cert = builder.sign(self.ca_key, hashes.SHA256())
        self.issue_identity(tenancy, instance_id)

    def _load_or_make_ca(self):
        cert_path = os.path.join(self.state_dir, CA_CERT_FILE)
        key_path = os.path.join(self.state_dir, CA_KEY_FILE)
        if os.path.exists(cert_path) and os.path.exists(key_path):
            with open(cert_path, "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
            with open(key_path, "rb") as f:
                key = serialization.load_pem_private_key(f.read(), password=None)
            # Reuse only a CA that stays valid for a while yet.
            if cert.not_valid_after.replace(tzinfo=datetime.timezone.utc) > _now() + 30 * _ONE_DAY:
                return key, cert
        key = new_rsa_key()
        builder = _builder(_name("simcloud test root CA"), None, key.public_key(), 3650)
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None),
                                        critical=True)
        builder = builder.add_extension(_ca_usage(), critical=True)
        builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(
            key.public_key()), critical=False)
        cert = builder.sign(key, hashes.SHA256())
        write_private(key_path, key_pem(key, "pkcs8"))
        write_public(cert_path, cert_pem(cert))
        return key, cert

    def issue_identity(self, tenancy, instance_id):
        """Issues a new leaf key and certificate; the subject names the instance and tenancy."""
        key = new_rsa_key()
        subject = _name(instance_id, INSTANCE_PREFIX + instance_id, TENANT_PREFIX + tenancy)
        builder = _builder(subject, self.intermediate_cert, key.public_key(), 30)
        builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None),
                                        critical=True)
        builder = builder.add_extension(_end_entity_usage(False), critical=True)
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
        builder = _key_ids(builder, key.public_key(), self.intermediate_key)
        self.leaf_key = key
        self.leaf_cert = builder.sign(self.intermediate_key, hashes.SHA256())
        self.tenancy = tenancy

    def issue_server(self, names):
        """Returns (certificate, key) for the HTTPS server, with the given DNS names/IPs."""
        key = new_rsa_key()
        sans = []
        for name in names:
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(name)))
            except ValueError:
                sans.append(x509.DNSName(name))
        builder = _builder(_name(names[0] if names else "simcloud"), self.ca_cert,
                           key.public_key(), 30)
        builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None),
                                        critical=True)
        builder = builder.add_extension(_end_entity_usage(True), critical=True)
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        if sans:
            builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        builder = _key_ids(builder, key.public_key(), self.ca_key)
        return builder.sign(self.ca_key, hashes.SHA256()), key

    def leaf_cert_pem(self):
        return cert_pem(self.leaf_cert)

    def leaf_key_pem(self):
        return key_pem(self.leaf_key, self.leaf_key_format)

    def intermediate_pem(self):
        return cert_pem(self.intermediate_cert)
