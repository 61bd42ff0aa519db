"""Tests of the simulated cloud, run against a real simcloud.py process on 127.0.0.1 ports.

The requests here are signed by code of the test's own (not the simulator's verifier), so
that a mistake in the verifier cannot cancel out against the same mistake in the signer.
"""

import base64
import email.utils
import hashlib
import http.client
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import httpsig  # noqa: E402
import simctl  # noqa: E402
import wire  # noqa: E402

TOKEN_HOST = "auth.xx-simcity-1.simcloud.test"
DP_HOST = "dp.xx-simcity-1.simcloud.test"
CP_HOST = "cp.xx-simcity-1.simcloud.test"
TENANCY = "xrid1.tenancy.sim..aaaatesttenancy"
DP_PATH = "/20210331/targetHosts/sessions"
CP_PATH = "/20210331/sessions/action/updateSessions"
TOKEN_SIGNED = ["date", "(request-target)", "content-length", "content-type",
                "x-content-sha256"]
GET_SIGNED = ["date", "(request-target)", "host"]
PUT_SIGNED = GET_SIGNED + ["content-length", "content-type", "x-content-sha256"]

SIM = None
STATE = None
_SESSION_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
_OTHER_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def setUpModule():  # noqa: N802 - unittest's name
    global SIM, STATE
    STATE = tempfile.TemporaryDirectory(prefix="simcloud-test-")
    log = open(os.path.join(STATE.name, "simcloud.log"), "w")
    SIM = simctl.launch(os.path.join(STATE.name, "state"), [
        "--metadata", "127.0.0.1:0", "--https", "127.0.0.1:0", "--control", "127.0.0.1:0",
        "--san", "extra.simcloud.test", "--token-host", TOKEN_HOST,
        "--dataplane-host", DP_HOST, "--controlplane-host", CP_HOST, "--tenancy", TENANCY,
        "--region-id", "xx-simcity-1", "--region-key", "xsc"], stderr=log)
    log.close()


def tearDownModule():  # noqa: N802 - unittest's name
    status = SIM.stop()
    STATE.cleanup()
    if status != 0:
        raise AssertionError(f"simcloud exited with status {status}")


# --- the test's own client ---------------------------------------------------------------------


def http_date(offset=0):
    return email.utils.formatdate(time.time() + offset, usegmt=True)


def b64(data):
    return base64.b64encode(data).decode("ascii")


def pem_body(pem):
    """The PEM with its armour lines and line feeds removed."""
    return "".join(line for line in pem.decode().splitlines() if not line.startswith("-----"))


def authorization(key, key_id, names, method, target, headers):
    lines = []
    for name in names:
        value = f"{method.lower()} {target}" if name == "(request-target)" else headers[name]
        lines.append(f"{name}: {value}")
    signature = key.sign("\n".join(lines).encode(), padding.PKCS1v15(), hashes.SHA256())
    return (f'Signature version="1",headers="{" ".join(names)}",keyId="{key_id}",'
            f'algorithm="rsa-sha256",signature="{b64(signature)}"')


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


def https(method, path, headers, body=b"", host=TOKEN_HOST):
    """Sends exactly the given headers over TLS, verifying the server as `host`."""
    ctx = ssl.create_default_context(cafile=SIM.endpoints["caFile"])
    addr, port = SIM.endpoints["https"].rsplit(":", 1)
    sock = ctx.wrap_socket(socket.create_connection((addr, int(port)), timeout=10),
                           server_hostname=host)
    conn = http.client.HTTPConnection(addr, int(port), timeout=10)
    conn.sock = sock
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            conn.putheader(name, value)
        conn.endheaders(body or None)
        resp = conn.getresponse()
        return Answer(resp.status, resp.headers, resp.read())
    finally:
        conn.close()


def metadata(path, bearer=True):
    req = urllib.request.Request(f"http://{SIM.endpoints['metadata']}{path}")
    if bearer:
        req.add_header("Authorization", "Bearer Tovrik")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Identity:
    def __init__(self):
        self.cert_pem = metadata("/vqt/v2/identity/cert.pem")[1]
        self.key = serialization.load_pem_private_key(
            metadata("/vqt/v2/identity/key.pem")[1], password=None)
        self.intermediate_pem = metadata("/vqt/v2/identity/intermediate.pem")[1]
        self.cert = x509.load_pem_x509_certificate(self.cert_pem)
        digest = hashlib.sha1(self.cert.public_bytes(serialization.Encoding.DER)).hexdigest()
        tenancy = next(a.value for a in self.cert.subject
                       if a.value.startswith("vqt-tenant:"))[len("vqt-tenant:"):]
        self.key_id = f"{tenancy}/fed-x509/" + ":".join(
            digest[i:i + 2] for i in range(0, 40, 2))


def token_body(identity, session_key=_SESSION_KEY):
    public = session_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    body = {"certificate": pem_body(identity.cert_pem),
            "intermediateCertificates": [pem_body(identity.intermediate_pem)],
            "publicKey": pem_body(public)}
    return json.dumps(body, sort_keys=True, separators=(",", ":")).encode()


def signed_headers(body, content_type="application/json"):
    return {"date": http_date(), "content-type": content_type,
            "content-length": str(len(body)),
            "x-content-sha256": b64(hashlib.sha256(body).digest())}


def client_headers():
    return {"user-agent": "simcloud-test/1", "accept": "*/*",
            "vqt-client-info": "Tovrik-SDK/27.0.0"}


def token_request(identity=None, body=None, sign_key=None, key_id=None, names=TOKEN_SIGNED,
                  tamper=None):
    identity = identity or Identity()
    body = token_body(identity) if body is None else body
    headers = signed_headers(body)
    headers["host"] = TOKEN_HOST
    if tamper:
        tamper(headers)
    headers["authorization"] = authorization(sign_key or identity.key,
                                             key_id or identity.key_id, names, "POST",
                                             "/v1/x509", headers)
    headers.update(client_headers())
    return https("POST", "/v1/x509", headers, body)


def fresh_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def get_token(session_key):
    identity = Identity()
    answer = token_request(identity, token_body(identity, session_key))
    assert answer.status == 200, answer.body
    return answer.json()["token"]


_TOKEN = None


def default_token():
    """One token for _SESSION_KEY, shared by the tests (a key gets one token only)."""
    global _TOKEN
    if _TOKEN is None:
        _TOKEN = get_token(_SESSION_KEY)
    return _TOKEN


def jwt_part(token, n):
    part = token.split(".")[n]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def plane_request(method, path, host, body=b"", token=None, key=_SESSION_KEY, rid="fresh",
                  names=None, tamper=None, drop=(), key_id=None):
    key_id = key_id or "ST$" + (token or default_token())
    headers = {"date": http_date(), "host": host, "content-type": "application/json"}
    if method == "PUT":
        headers.update(signed_headers(body))
    if rid == "fresh":
        rid = secrets.token_hex(16)
    if rid is not None:
        headers["vqt-request-id"] = rid
    if tamper:
        tamper(headers)
    names = names or (PUT_SIGNED if method == "PUT" else GET_SIGNED)
    headers["authorization"] = authorization(key, key_id, names, method, path, headers)
    headers.update(client_headers())
    for name in drop:
        del headers[name]
    return https(method, path, headers, body, host=host)


def list_sessions(**kw):
    return plane_request("GET", DP_PATH, DP_HOST, **kw)


def report(items, **kw):
    body = json.dumps({"items": items}, sort_keys=True, separators=(",", ":")).encode()
    kw.setdefault("body", body)
    return plane_request("PUT", CP_PATH, CP_HOST, **kw)


class SimTest(unittest.TestCase):
    def setUp(self):
        self.ctl = SIM.ctl
        self.ctl.clear_faults()

    def assertRejected(self, answer, status, code, message):  # noqa: N802
        self.assertEqual(answer.status, status, answer.body)
        self.assertEqual(answer.headers["Content-Type"], "application/json")
        self.assertEqual(answer.json(), {"code": code, "message": message})


# --- token endpoint ----------------------------------------------------------------------------


class TokenEndpointTest(SimTest):
    def test_signed_request_gets_token_bound_to_session_key(self):
        identity, key = Identity(), fresh_key()
        answer = token_request(identity, token_body(identity, key))
        self.assertEqual(answer.status, 200, answer.body)
        token = answer.json()["token"]
        self.assertEqual(jwt_part(token, 0)["alg"], "RS256")
        claims = jwt_part(token, 1)
        self.assertEqual(claims["exp"] - claims["iat"], 3600)
        self.assertEqual(claims["tenant"], TENANCY)
        n = int.from_bytes(base64.urlsafe_b64decode(claims["jwk"]["n"] + "=="), "big")
        self.assertEqual(n, key.public_key().public_numbers().n)
        # Unpadded URL-safe base64, as JWTs are: clients must pad before decoding.
        self.assertNotIn("=", token)
        # A session key gets one token: every renewal must bring a new key pair.
        self.assertRejected(token_request(identity, token_body(identity, key)), 400,
                            "InvalidParameter", "publicKey already has a token: every token "
                                                "request needs a fresh session key")

    def test_rejections(self):
        identity = Identity()
        good = token_body(identity)
        spaced = json.dumps(json.loads(good), sort_keys=True).encode()
        no_intermediate = json.dumps(
            {k: v for k, v in json.loads(good).items() if k != "intermediateCertificates"},
            sort_keys=True, separators=(",", ":")).encode()
        wrong_fp = identity.key_id[:-2] + "00"
        old_date = http_date(-600)

        def stale(h):
            h["date"] = old_date

        def bad_hash(h):
            h["x-content-sha256"] = b64(hashlib.sha256(b"other").digest())

        cases = [
            ("signature by another key", dict(sign_key=_OTHER_KEY), 401, "NotAuthenticated",
             "signature does not verify"),
            ("fingerprint wrong", dict(key_id=wrong_fp), 401, "NotAuthenticated",
             f"keyId {wrong_fp!r} is not {identity.key_id!r}"),
            ("host signed", dict(names=["date", "(request-target)", "host", "content-length",
                                        "content-type", "x-content-sha256"]),
             401, "NotAuthenticated",
             "signed headers are 'date (request-target) host content-length content-type "
             "x-content-sha256'; this operation requires 'date (request-target) "
             "content-length content-type x-content-sha256'"),
            ("body hash wrong", dict(tamper=bad_hash), 401, "NotAuthenticated",
             "x-content-sha256 does not match the body"),
            ("date ten minutes old", dict(tamper=stale), 401, "NotAuthenticated",
             f"Date header {old_date!r} is more than 300s away from now"),
            ("body with blanks", dict(body=spaced), 400, "InvalidParameter",
             "body is not compact JSON with keys in ascending order (expected "
             f"{good.decode()})"),
            ("no intermediate", dict(body=no_intermediate), 400, "InvalidParameter",
             "intermediateCertificates must list the intermediate certificate"),
        ]
        for name, kw, status, code, message in cases:
            with self.subTest(name):
                self.assertRejected(token_request(identity, **kw), status, code, message)

    def test_token_lifetime_is_settable(self):
        self.ctl.set_token_lifetime(42)
        try:
            claims = jwt_part(get_token(fresh_key()), 1)
        finally:
            self.ctl.set_token_lifetime(3600)
        self.assertEqual(claims["exp"] - claims["iat"], 42)

    def test_rotated_identity_replaces_certificate_and_tenancy(self):
        old = Identity()
        self.ctl.rotate_identity("xrid1.tenancy.sim..rotated")
        try:
            new = Identity()
            self.assertTrue(new.key_id.startswith("xrid1.tenancy.sim..rotated/fed-x509/"))
            self.assertRejected(token_request(old), 401, "NotAuthenticated",
                                "certificate is not this instance's current certificate")
            self.assertEqual(token_request(new, token_body(new, fresh_key())).status, 200)
        finally:
            self.ctl.rotate_identity(TENANCY)


# --- data and control planes -------------------------------------------------------------------


class PlanesTest(SimTest):
    def test_data_plane_lists_sessions_with_transaction_id(self):
        self.ctl.add_session("dp-list-1", "alice", 22, "ssh-rsa AAAA test", ttl=600,
                             created_ms=1_700_000_000_000)
        answer = list_sessions()
        self.assertEqual(answer.status, 200, answer.body)
        self.assertRegex(answer.headers["vqt-request-id"], r"^[0-9A-F]{32}$")
        body = answer.json()
        self.assertEqual(body["transactionId"], self.ctl.info()["transactionId"])
        listed = next(s for s in body["items"] if s["sessionId"] == "dp-list-1")
        self.assertEqual(listed, {
            "sessionId": "dp-list-1", "desiredSessionState": "ACTIVE", "port": 22,
            "sessionUserName": "alice", "keyDetails": "ssh-rsa AAAA test",
            "sessionCreationTime": 1_700_000_000_000, "sessionTtlInSeconds": 600,
            "sessionExpireTime": 1_700_000_600_000})
        self.ctl.drop_session("dp-list-1")

    def test_date_runs_apart_from_this_machine_by_the_set_offset(self):
        for offset in (300, -300, 0):
            with self.subTest(offset=offset):
                self.ctl.set_date_offset(offset)
                answer = list_sessions()
                self.assertEqual(answer.status, 200, answer.body)
                served = email.utils.parsedate_to_datetime(answer.headers["Date"]).timestamp()
                self.assertLess(abs(served - (time.time() + offset)), 3, answer.headers["Date"])
                self.assertEqual(self.ctl.info()["dateOffset"], offset)

    def test_control_plane_records_reports(self):
        self.ctl.clear_reports()
        items = [{"lifecycleDetails": "0000", "lifecycleState": "ACTIVE", "sessionId": "s1"},
                 {"lifecycleState": "DELETED", "sessionId": "s2"}]
        rid = secrets.token_hex(16)
        answer = report(items, rid=rid)
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(answer.json(), ["s1", "s2"])
        got = self.ctl.reports()
        self.assertEqual([(r["requestId"], r["items"]) for r in got], [(rid, items)])

    def test_rejections(self):
        reused = secrets.token_hex(16)
        self.assertEqual(list_sessions(rid=reused).status, 200)
        forged = default_token().split(".")
        forged[1] = base64.urlsafe_b64encode(json.dumps(
            {"exp": time.time() + 3600, "jwk": {}}).encode()).rstrip(b"=").decode()
        items = [{"lifecycleState": "ACTIVE", "sessionId": "s1"}]

        def bad_hash(h):
            h["x-content-sha256"] = b64(hashlib.sha256(b"{}").digest())

        cases = [
            ("GET signed by another key", lambda: list_sessions(key=_OTHER_KEY),
             401, "NotAuthenticated", "signature does not verify"),
            ("PUT signed by another key", lambda: report(items, key=_OTHER_KEY),
             401, "NotAuthenticated", "signature does not verify"),
            ("request id missing", lambda: list_sessions(rid=None),
             401, "NotAuthenticated", "missing vqt-request-id header"),
            ("request id reused", lambda: list_sessions(rid=reused),
             401, "NotAuthenticated", f"vqt-request-id {reused} was used before"),
            ("request id upper case", lambda: list_sessions(rid="AB" * 16),
             401, "NotAuthenticated",
             f"vqt-request-id {'AB' * 16!r} is not 32 lower-case hex digits"),
            ("request id too short", lambda: report(items, rid="ab" * 15),
             401, "NotAuthenticated",
             f"vqt-request-id {'ab' * 15!r} is not 32 lower-case hex digits"),
            ("body hash wrong", lambda: report(items, tamper=bad_hash),
             401, "NotAuthenticated", "x-content-sha256 does not match the body"),
            ("host not signed", lambda: list_sessions(names=["date", "(request-target)"]),
             401, "NotAuthenticated",
             "signed headers are 'date (request-target)'; this operation requires "
             "'date (request-target) host'"),
            ("forged token", lambda: list_sessions(token=".".join(forged)),
             401, "NotAuthenticated", "security token was not issued by this cloud"),
            ("fed-x509 key id", lambda: list_sessions(key_id="t/fed-x509/00"),
             401, "NotAuthenticated", "keyId must be ST$ followed by a security token"),
            ("data plane request to control plane host",
             lambda: plane_request("GET", DP_PATH, CP_HOST), 400, "InvalidParameter",
             f"dataplane requests go to host {DP_HOST}, not {CP_HOST}"),
            ("no user agent", lambda: list_sessions(drop=["user-agent"]),
             400, "InvalidParameter", "missing header user-agent"),
            ("report with unknown state", lambda: report([{"lifecycleState": "GONE",
                                                          "sessionId": "s1"}]),
             400, "InvalidParameter",
             "items[0].lifecycleState must be one of ['ACTIVE', 'DELETED', 'FAILED']"),
            ("report with keys out of order",
             lambda: report(None, body=b'{"items":[{"sessionId":"s1","lifecycleState":"ACTIVE"}]}'),
             400, "InvalidParameter",
             'body is not compact JSON with keys in ascending order (expected '
             '{"items":[{"lifecycleState":"ACTIVE","sessionId":"s1"}]})'),
        ]
        for name, send, status, code, message in cases:
            with self.subTest(name):
                self.assertRejected(send(), status, code, message)

    def test_expired_token_is_rejected(self):
        self.ctl.set_token_lifetime(1)
        try:
            token = get_token(fresh_key())
        finally:
            self.ctl.set_token_lifetime(3600)
        time.sleep(max(0.0, jwt_part(token, 1)["exp"] - time.time()) + 0.05)
        self.assertRejected(list_sessions(token=token), 401, "NotAuthenticated",
                            "security token has expired")

    def test_unknown_path_and_wrong_method(self):
        self.assertRejected(https("GET", "/20210331/other", {"host": DP_HOST}, host=DP_HOST),
                            404, "NotAuthorizedOrNotFound", "no operation at /20210331/other")
        self.assertRejected(https("POST", DP_PATH, {"host": DP_HOST, "content-length": "0"},
                                  host=DP_HOST),
                            405, "MethodNotAllowed", f"{DP_PATH} takes GET")


# --- instance metadata service -----------------------------------------------------------------


class MetadataTest(SimTest):
    def test_resources(self):
        cases = [
            ("/vqt/v2/instance/region", True, 200, b"xsc"),
            ("/vqt/v1/instance/region", False, 200, b"xsc"),
            ("/vqt/v2/instance/regionInfo", True, 200,
             b'{"realmDomainComponent": "simcloud.test", "realmKey": "sim1", '
             b'"regionIdentifier": "xx-simcity-1", "regionKey": "xsc"}'),
            ("/vqt/v1/instance/regionInfo", False, 404, None),
            ("/vqt/v2/instance", True, 404, None),
        ]
        for path, bearer, status, body in cases:
            with self.subTest(path):
                got_status, got_body = metadata(path, bearer)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
        status, doc = metadata("/vqt/v1/instance/", bearer=False)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(doc)["canonicalRegionName"], "xx-simcity-1")

    def test_v2_requires_bearer(self):
        status, body = metadata("/vqt/v2/instance/", bearer=False)
        self.assertEqual(status, 401)
        self.assertEqual(json.loads(body)["message"],
                         '/vqt/v2 requires "Authorization: Bearer Tovrik"')

    def test_leaf_certificate_chains_and_carries_tenancy(self):
        identity = Identity()
        self.assertIn(f"OU=vqt-tenant:{TENANCY}", identity.cert.subject.rfc4514_string())
        intermediate = x509.load_pem_x509_certificate(identity.intermediate_pem)
        with open(SIM.endpoints["caFile"], "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        for cert, issuer in ((identity.cert, intermediate), (intermediate, ca)):
            issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                       padding.PKCS1v15(), cert.signature_hash_algorithm)
        self.assertEqual(identity.key.public_key().public_numbers(),
                         identity.cert.public_key().public_numbers())

    def test_request_through_a_proxy_is_refused(self):
        addr, port = SIM.endpoints["metadata"].rsplit(":", 1)
        conn = http.client.HTTPConnection(addr, int(port), timeout=10)
        conn.request("GET", f"http://{addr}:{port}/vqt/v1/instance/region")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 400)
        self.assertEqual(json.loads(resp.read())["message"],
                         "request target is not a path: the client went through a proxy")
        conn.close()


# --- wire form -----------------------------------------------------------------------------------


class WireFormTest(unittest.TestCase):
    def test_canonical_check(self):
        cases = [
            (b'{"items":[]}', None),
            (b'{}', None),
            (b'{"a":"x\\u0026y\\u003c\\u003e","b":1}', None),
            ('{"a":"\u00e9\u2603"}'.encode(), None),
            (b'{"a":"\\u2028"}', None),
            (b'{"a":"\\n\\u0001\\b"}', None),
            (b'{"a":"\\n\\u0001\\u0008"}', None),
            (b'{"b":1,"a":2}', 'body is not compact JSON with keys in ascending order '
                              '(expected {"a":2,"b":1})'),
            (b'{"a": 1}', 'body is not compact JSON with keys in ascending order '
                          '(expected {"a":1})'),
            (b'{"a":"x&y"}', 'body is not compact JSON with keys in ascending order '
                             '(expected {"a":"x\\u0026y"})'),
            (b'{"a":"\\u00e9"}', 'body is not compact JSON with keys in ascending order '
                                   '(expected {"a":"\u00e9"})'),
            (b'{"a":1,"a":1}', "duplicate JSON key 'a'"),
            (b'{"a":NaN}', "JSON constant NaN is not allowed"),
            (b'\xff', "body is not valid UTF-8"),
        ]
        for body, error in cases:
            with self.subTest(body):
                if error is None:
                    wire.check_canonical(body)
                    continue
                with self.assertRaises(httpsig.Rejected) as e:
                    wire.check_canonical(body)
                self.assertEqual((e.exception.status, e.exception.message), (400, error))


# --- control interface -------------------------------------------------------------------------


class ControlTest(SimTest):
    def test_session_lifecycle_moves_transaction_id(self):
        start = int(self.ctl.sessions()["transactionId"])
        self.ctl.add_session("ctl-1", "bob", 2222, "ssh-ed25519 AAAA bob")
        self.assertEqual(self.ctl.end_session("ctl-1")["desiredSessionState"], "TERMINATE")
        listed = list_sessions().json()
        self.assertEqual(listed["transactionId"], str(start + 2))
        self.assertEqual(next(s for s in listed["items"] if s["sessionId"] == "ctl-1")
                         ["desiredSessionState"], "TERMINATE")
        self.ctl.drop_session("ctl-1")
        listed = list_sessions().json()
        self.assertEqual(listed["transactionId"], str(start + 3))
        self.assertNotIn("ctl-1", [s["sessionId"] for s in listed["items"]])
        with self.assertRaises(simctl.SimCtlError) as e:
            self.ctl.drop_session("ctl-1")
        self.assertEqual((e.exception.status, e.exception.message), (404, "no session 'ctl-1'"))

    def test_omitted_members_and_transaction_override(self):
        self.ctl.put_session({"sessionId": "ctl-2", "sessionExpireTime": None,
                              "omit": ["sessionCreationTime", "port"]})
        try:
            self.ctl.set_transaction(None)
            listed = list_sessions().json()
            self.assertNotIn("transactionId", listed)
            self.assertEqual(next(s for s in listed["items"] if s["sessionId"] == "ctl-2"),
                             {"sessionId": "ctl-2", "desiredSessionState": "ACTIVE",
                              "sessionExpireTime": None})
            self.ctl.set_transaction("not-a-number")
            self.assertEqual(list_sessions().json()["transactionId"], "not-a-number")
        finally:
            self.ctl.set_transaction("100")
            self.ctl.drop_session("ctl-2")
        self.assertEqual(list_sessions().json()["transactionId"], "101")

    def test_faults(self):
        self.ctl.fail("dataplane", status=500, times=1)
        failed = list_sessions()
        self.assertEqual(failed.status, 500)
        self.assertEqual(failed.json(), {"code": "InjectedFault",
                                         "message": "injected fault: status 500"})
        self.assertEqual(list_sessions().status, 200)

        self.ctl.fail("dataplane", status=204, times=2)
        self.assertEqual([list_sessions().status for _ in range(3)], [204, 204, 200])

        self.ctl.fail("controlplane", omit_request_id=True, times=1)
        answer = report([])
        self.assertEqual(answer.status, 200)
        self.assertIsNone(answer.headers["vqt-request-id"])

        fault = self.ctl.fail("dataplane", reset=True)
        for _ in range(2):
            with self.assertRaises((ConnectionResetError, http.client.RemoteDisconnected)):
                list_sessions()
        self.assertEqual(self.ctl.faults()[0]["hits"], 2)
        self.ctl.clear_faults(fault["id"])

        self.ctl.fail("dataplane", hang=0.2, times=1)
        self.assertEqual(list_sessions().status, 200)

        self.ctl.fail("metadata", path="/vqt/v2/", status=404, times=1)
        self.assertEqual(metadata("/vqt/v2/instance/region")[0], 404)
        self.assertEqual(metadata("/vqt/v2/instance/region")[0], 200)

        self.ctl.fail("token", status=304, times=1)
        self.assertEqual(token_request().status, 304)

    def test_faults_never_hide_bad_requests(self):
        self.ctl.fail("dataplane", status=500)
        self.assertRejected(list_sessions(rid=None), 401, "NotAuthenticated",
                            "missing vqt-request-id header")

    def test_invalid_fault_is_refused(self):
        cases = [
            ({"plane": "nowhere", "status": 500},
             "plane must be one of ['metadata', 'token', 'dataplane', 'controlplane']"),
            ({"plane": "dataplane"}, "fault does nothing: give status, body, rawBody, hang, "
                                     "reset or omitRequestId"),
            ({"plane": "dataplane", "reset": True, "status": 500},
             "a reset sends no answer: no status or body"),
            ({"plane": "dataplane", "status": 500, "times": 0},
             "times must be a positive integer"),
        ]
        for rule, message in cases:
            with self.subTest(message):
                with self.assertRaises(simctl.SimCtlError) as e:
                    self.ctl.call("POST", "/faults", rule)
                self.assertEqual((e.exception.status, e.exception.message), (400, message))

    def test_request_log_and_counts(self):
        self.ctl.clear_requests()
        list_sessions(rid=None)
        list_sessions()
        log = self.ctl.requests("dataplane")
        self.assertEqual([e["status"] for e in log], [401, 200])
        self.assertEqual(log[1]["headers"]["authorization"], "<masked>")
        self.assertEqual(log[1]["keyId"], "ST$<token>")
        counts = self.ctl.counts()
        self.assertEqual(counts["dataplane"], {"total": 2, "byStatus": {"401": 1, "200": 1}})

    def test_command_line(self):
        def simctl_cli(*args):
            out = subprocess.run([sys.executable, simctl.__file__, "--control",
                                  SIM.endpoints["control"], *args],
                                 capture_output=True, text=True, timeout=30)
            return out.returncode, out.stdout, out.stderr

        code, out, _ = simctl_cli("add-session", "--id", "cli-1", "--user", "carol",
                                  "--port", "22", "--key", "ssh-rsa AAAA carol", "--ttl", "60",
                                  "--omit", "sessionCreationTime")
        self.assertEqual(code, 0)
        added = json.loads(out)
        # The expiry still follows from the (unlisted) creation time, now.
        expire = added.pop("sessionExpireTime")
        self.assertAlmostEqual(expire / 1000, time.time() + 60, delta=30)
        self.assertEqual(added, {
            "sessionId": "cli-1", "desiredSessionState": "ACTIVE", "port": 22,
            "sessionUserName": "carol", "keyDetails": "ssh-rsa AAAA carol",
            "sessionTtlInSeconds": 60})
        code, out, _ = simctl_cli("end-session", "cli-1")
        self.assertEqual((code, json.loads(out)["desiredSessionState"]), (0, "TERMINATE"))
        code, _, err = simctl_cli("end-session", "cli-404")
        self.assertEqual((code, err), (1, "simctl: control interface answered 404: "
                                          "no session 'cli-404'\n"))
        code, out, _ = simctl_cli("wait-reports", "--count", "0", "--timeout", "1")
        self.assertEqual(code, 0)
        self.assertEqual(simctl_cli("drop-session", "cli-1")[0], 0)

    def test_control_must_bind_loopback(self):
        out = subprocess.run([sys.executable, simctl.SIMCLOUD, "--state-dir", STATE.name,
                              "--control", "0.0.0.0:0"], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(out.returncode, 2)
        self.assertIn("--control must bind a loopback address", out.stderr)


if __name__ == "__main__":
    unittest.main()
