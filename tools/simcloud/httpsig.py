"""Checks of signed requests: the Authorization header, the signing string, the RSA-SHA256
signature, the body hash and the Date header.

Every check raises Rejected with the reason; the caller turns it into an error answer.
"""

import base64
import binascii
import calendar
import email.utils
import hashlib
import re
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

# The one form of the header that signed clients send: fixed parameter order, no blanks
# after the commas.
_AUTHORIZATION = re.compile(
    r'Signature version="(?P<version>[^"]*)",headers="(?P<headers>[^"]*)",'
    r'keyId="(?P<keyid>[^"]*)",algorithm="(?P<algorithm>[^"]*)",'
    r'signature="(?P<signature>[^"]*)"')

# RFC 7231 IMF-fixdate, the only date form clients send.
_IMF_FIXDATE = re.compile(
    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
    r" \d{4} \d{2}:\d{2}:\d{2} GMT")

REQUEST_ID = re.compile(r"[0-9a-f]{32}")


class Rejected(Exception):
    """A request that fails a check; status/code/message form the error answer."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def unauthenticated(message):
    return Rejected(401, "NotAuthenticated", message)


def invalid(message):
    return Rejected(400, "InvalidParameter", message)


class Authorization:
    def __init__(self, headers, key_id, signature):
        self.headers = headers
        self.key_id = key_id
        self.signature = signature


def parse_authorization(value):
    """Parses the header; raises Rejected (401) for anything but the exact signature form."""
    if value is None:
        raise unauthenticated("missing Authorization header")
    m = _AUTHORIZATION.fullmatch(value)
    if m is None:
        raise unauthenticated("Authorization header is not of the form Signature "
                              'version="1",headers="...",keyId="...",algorithm="rsa-sha256",'
                              'signature="..."')
    if m.group("version") != "1":
        raise unauthenticated(f"unsupported signature version {m.group('version')!r}")
    if m.group("algorithm") != "rsa-sha256":
        raise unauthenticated(f"unsupported signature algorithm {m.group('algorithm')!r}")
    try:
        signature = base64.b64decode(m.group("signature"), validate=True)
    except binascii.Error:
        raise unauthenticated("signature is not standard base64") from None
    return Authorization(m.group("headers").split(" "), m.group("keyid"), signature)


def signing_string(names, method, target, header):
    """The lines "name: value" joined by line feeds. `header(name)` gives a header's value."""
    lines = []
    for name in names:
        if name == "(request-target)":
            value = method.lower() + " " + target
        else:
            value = header(name)
            if value is None:
                value = ""
        lines.append(f"{name}: {value}")
    return "\n".join(lines)


def verify_signature(public_key, text, signature):
    if not isinstance(public_key, rsa.RSAPublicKey):
        raise unauthenticated("signing key is not an RSA key")
    try:
        public_key.verify(signature, text.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature:
        raise unauthenticated("signature does not verify") from None


def body_hash(body):
    return base64.b64encode(hashlib.sha256(body).digest()).decode("ascii")


def check_date(value, max_skew, now=None):
    """Requires an IMF-fixdate within max_skew seconds of now."""
    if value is None:
        raise unauthenticated("missing Date header")
    if _IMF_FIXDATE.fullmatch(value) is None:
        raise unauthenticated(f"Date header {value!r} is not an RFC 7231 IMF-fixdate")
    parsed = email.utils.parsedate(value)
    if parsed is None:
        raise unauthenticated(f"Date header {value!r} does not parse")
    when = calendar.timegm(parsed)
    if time.strftime("%a", time.gmtime(when)) != value[:3]:
        raise unauthenticated(f"Date header {value!r} names the wrong weekday")
    now = time.time() if now is None else now
    if abs(now - when) > max_skew:
        raise unauthenticated(f"Date header {value!r} is more than {max_skew}s away from now")
