"""Security tokens of the simulated cloud: JWTs (RS256) signed by the simulator's own key
that bind a session public key, given as a JWK in the "jwk" claim, until "exp"."""

import base64
import json
import time
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from httpsig import unauthenticated

ISSUER = "simcloud-auth"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _int_b64(n):
    return b64url(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def _b64_int(text):
    return int.from_bytes(unb64url(text), "big")


def jwk_of(public_key):
    numbers = public_key.public_numbers()
    return {"kty": "RSA", "alg": "RS256", "use": "sig",
            "n": _int_b64(numbers.n), "e": _int_b64(numbers.e)}


class Issuer:
    def __init__(self):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)

    def issue(self, session_key, subject, tenancy, lifetime, now=None):
        """Returns (token text, claims)."""
        now = int(time.time() if now is None else now)
        header = {"alg": "RS256", "typ": "JWT", "kid": "simcloud"}
        claims = {"iss": ISSUER, "sub": subject, "tenant": tenancy, "ptype": "instance",
                  "jti": uuid.uuid4().hex, "iat": now, "nbf": now, "exp": now + lifetime,
                  "jwk": jwk_of(session_key)}
        signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                         b64url(json.dumps(claims, separators=(",", ":")).encode()))
        signature = self.key.sign(signing_input.encode("ascii"), padding.PKCS1v15(),
                                  hashes.SHA256())
        return signing_input + "." + b64url(signature), claims

    def verify(self, token, now=None):
        """Checks the token's signature and expiry; returns (claims, session public key)."""
        parts = token.split(".")
        if len(parts) != 3:
            raise unauthenticated("security token is not a JWT")
        try:
            signature = unb64url(parts[2])
            self.key.public_key().verify(signature, (parts[0] + "." + parts[1]).encode("ascii"),
                                         padding.PKCS1v15(), hashes.SHA256())
            claims = json.loads(unb64url(parts[1]))
        except (InvalidSignature, ValueError, UnicodeError):
            raise unauthenticated("security token was not issued by this cloud") from None
        now = time.time() if now is None else now
        try:
            expired = not now < claims["exp"]
            jwk = claims["jwk"]
            session_key = rsa.RSAPublicNumbers(_b64_int(jwk["e"]),
                                               _b64_int(jwk["n"])).public_key()
        except (KeyError, TypeError, ValueError):
            raise unauthenticated("security token lacks its claims") from None
        if expired:
            raise unauthenticated("security token has expired")
        return claims, session_key
