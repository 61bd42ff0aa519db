"""The simulated cloud's three servers: the instance metadata service (plain HTTP), the
HTTPS server that carries the token endpoint and both session planes, and the control
interface through which tests steer the simulation."""

import base64
import binascii
import ipaddress
import json
import socket
import ssl
import struct
import sys
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import load_der_public_key

import httpsig
import pki
import wire
from cloud import LIFECYCLE_STATES, ControlError, new_response_id
from httpsig import Rejected, invalid, unauthenticated

METADATA_BEARER = "Bearer Tovrik"
REQUEST_ID_HEADER = "vqt-request-id"
JSON_TYPE = "application/json"

TOKEN_PATH = "/v1/x509"
DATAPLANE_PATH = "/20210331/targetHosts/sessions"
CONTROLPLANE_PATH = "/20210331/sessions/action/updateSessions"

# path -> (plane, method, signed headers in their one accepted order)
ROUTES = {
    TOKEN_PATH: ("token", "POST",
                 ["date", "(request-target)", "content-length", "content-type",
                  "x-content-sha256"]),
    DATAPLANE_PATH: ("dataplane", "GET", ["date", "(request-target)", "host"]),
    CONTROLPLANE_PATH: ("controlplane", "PUT",
                        ["date", "(request-target)", "host", "content-length",
                         "content-type", "x-content-sha256"]),
}

# Headers that must appear at most once: a second value would make the signed value
# ambiguous.
_SINGLE_HEADERS = ("authorization", "date", "host", "content-length", "content-type",
                   "x-content-sha256", REQUEST_ID_HEADER, "transfer-encoding")
# Headers every client request carries besides the signed ones.
_CLIENT_HEADERS = ("user-agent", "accept", "vqt-client-info")

_MAX_BODY = 1 << 20

FAULT_NOTE = "injected fault"

# Set by --verbose: one line on standard error for every request, accepted ones included.
VERBOSE = False


def log(message):
    print("simcloud: " + message, file=sys.stderr, flush=True)


def record(cloud, entry):
    cloud.log_request(entry)
    status = entry.get("status")
    rejected = isinstance(status, int) and status >= 400 and entry.get("message") != FAULT_NOTE
    if VERBOSE and not rejected:  # rejections are always logged where they happen
        note = f" ({entry['message']})" if entry.get("message") else ""
        log(f"{entry['plane']} {entry['method']} {entry['path']} -> {status}{note}")


def parse_address(text):
    """"host:port" or "[v6]:port" -> (host, port)."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdecimal():
        raise ValueError(f"address {text!r} is not host:port")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, address, handler, cloud):
        host, port = address
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.cloud = cloud
        super().__init__((host, port), handler)

    def handle_error(self, request, client_address):
        log(f"{self.__class__.__name__}: connection from {client_address[0]} failed: "
            f"{sys.exc_info()[1]!r}")

    def bound(self):
        host, port = self.server_address[:2]
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class TLSServer(_Server):
    def __init__(self, address, handler, cloud, context):
        self.context = context
        super().__init__(address, handler, cloud)

    def get_request(self):
        # The handshake runs on the connection's own thread (in the handler's setup), so a
        # slow or broken client never blocks the accept loop.
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), addr


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "simcloud"

    def version_string(self):
        return self.server_version
    timeout = 120

    @property
    def cloud(self):
        return self.server.cloud

    def log_message(self, format, *args):  # noqa: A002 - name fixed by the base class
        pass

    def date_time_string(self, timestamp=None):
        """The "Date" of an answer: the service's clock, which may be set to run apart
        from this machine's (see Cloud.set_date_offset)."""
        if timestamp is None:
            timestamp = time.time() + self.cloud.date_offset()
        return super().date_time_string(timestamp)

    def header(self, name):
        return self.headers.get(name)

    def send_body(self, status, body, content_type=JSON_TYPE, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if body is not None and status not in (204, 304) and status >= 200:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        else:
            body = None
            if status >= 200 and status not in (204, 304):
                self.send_header("Content-Length", "0")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def send_json(self, status, value, extra=()):
        self.send_body(status, json.dumps(value, separators=(",", ":")).encode("utf-8"),
                       JSON_TYPE, extra)

    def read_body(self):
        """Reads a body framed by Content-Length; chunked bodies are refused."""
        if self.header("transfer-encoding") is not None:
            self.close_connection = True
            raise Rejected(411, "LengthRequired", "bodies must be sent with Content-Length")
        length = self.header("content-length")
        if length is None:
            return b""
        if not length.isdecimal():
            self.close_connection = True
            raise invalid(f"Content-Length {length!r} is not a decimal number")
        n = int(length)
        if n > _MAX_BODY:
            self.close_connection = True
            raise Rejected(413, "PayloadTooLarge", "body too large")
        body = self.rfile.read(n)
        if len(body) != n:
            self.close_connection = True
            raise invalid("body shorter than Content-Length")
        return body

    def reset_connection(self):
        """Ends the connection with a TCP reset instead of an answer."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    def apply_fault(self, plane, path):
        """Runs the first matching fault rule. Returns (what was sent instead of the normal
        answer: a status, "reset", or None to answer normally; whether to leave out the
        request id header of the normal answer)."""
        fault = self.cloud.take_fault(plane, path)
        if fault is None:
            return None, False
        if fault.get("hang"):
            self.cloud.stopping.wait(fault["hang"])
        if fault.get("reset"):
            self.reset_connection()
            return "reset", False
        omit = bool(fault.get("omitRequestId"))
        if fault.get("status") is None and "body" not in fault and "rawBody" not in fault:
            return None, omit
        status = fault.get("status", 200)
        extra = [] if omit else [(REQUEST_ID_HEADER, new_response_id())]
        if "rawBody" in fault:
            self.send_body(status, fault["rawBody"].encode("utf-8"), JSON_TYPE, extra)
        elif "body" in fault:
            self.send_json(status, fault["body"], extra)
        elif status >= 400:
            self.send_json(status, {"code": "InjectedFault",
                                    "message": f"injected fault: status {status}"}, extra)
        else:
            self.send_body(status, None, extra=extra)
        return status, omit


# --- instance metadata service ----------------------------------------------------------------


class MetadataHandler(_Handler):
    def resource(self, version, name):
        c = self.cloud
        s = c.settings
        if name == "instance/":
            return 200, json.dumps(s.instance_document(), indent=2).encode(), JSON_TYPE
        if name == "instance/region":
            return 200, s.region.encode(), "text/plain"
        if name == "instance/regionInfo" and version == "v2":
            return 200, json.dumps(s.region_info()).encode(), JSON_TYPE
        if name.startswith("identity/"):
            cert, key, intermediate, _, _ = c.identity()
            pem = {"identity/cert.pem": cert, "identity/key.pem": key,
                   "identity/intermediate.pem": intermediate}.get(name)
            if pem is not None:
                return 200, pem, "text/plain"
        return None

    def do_GET(self):  # noqa: N802 - name fixed by the base class
        target = self.path
        status, note = self.serve(target)
        record(self.cloud, {"plane": "metadata", "method": "GET", "path": target,
                                "host": self.header("host"), "status": status,
                                "authorization": self.header("authorization") is not None,
                                "message": note})

    def serve(self, target):
        try:
            self.read_body()
            if not target.startswith("/"):
                # An absolute URL is what a proxy receives: the client did not connect
                # directly, which it must always do for this service.
                raise invalid("request target is not a path: the client went through a proxy")
            path = urllib.parse.urlsplit(target).path
            parts = path.split("/", 3)
            if len(parts) < 4 or parts[1] != "vqt" or parts[2] not in ("v1", "v2"):
                raise Rejected(404, "NotFound", f"no resource {path}")
            version, name = parts[2], parts[3]
            if version == "v2" and self.header("authorization") != METADATA_BEARER:
                raise Rejected(401, "NotAuthenticated",
                               f'/vqt/v2 requires "Authorization: {METADATA_BEARER}"')
            sent, _ = self.apply_fault("metadata", path)
            if sent is not None:
                return sent, FAULT_NOTE
            found = self.resource(version, name)
            if found is None:
                raise Rejected(404, "NotFound", f"no resource {path}")
            status, body, ctype = found
            self.send_body(status, body, ctype)
            return status, None
        except Rejected as r:
            self.send_json(r.status, {"code": r.code, "message": r.message})
            log(f"metadata GET {target} -> {r.status}: {r.message}")
            return r.status, r.message

    def _not_allowed(self):
        self.close_connection = True
        self.send_json(405, {"code": "MethodNotAllowed", "message": "only GET is served"})
        record(self.cloud, {"plane": "metadata", "method": self.command, "path": self.path,
                            "status": 405})

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _not_allowed  # noqa: N815


# --- token endpoint and session planes ------------------------------------------------------


def _b64_der(text, what):
    if not isinstance(text, str) or not text:
        raise invalid(f"{what} must be a non-empty text")
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error:
        raise invalid(f"{what} is not the base64 body of a PEM block on one line") from None


def _host_name(value):
    if value is None:
        return None
    if value.startswith("["):
        return value[1:value.index("]")] if "]" in value else value
    return value.rpartition(":")[0] if ":" in value else value


class ServiceHandler(_Handler):
    """Dispatches the HTTPS server by path: token endpoint, data plane, control plane."""

    def setup(self):
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()

    def handle_any(self):
        target = self.path
        route = ROUTES.get(target)
        entry = {"plane": route[0] if route else "unknown", "method": self.command,
                 "path": target, "host": self.header("host"),
                 "requestId": self.header(REQUEST_ID_HEADER),
                 "headers": self.logged_headers()}
        try:
            body = self.read_body()
            if route is None:
                raise Rejected(404, "NotAuthorizedOrNotFound", f"no operation at {target}")
            plane, method, signed = route
            if self.command != method:
                raise Rejected(405, "MethodNotAllowed", f"{target} takes {method}")
            self.check_host(plane)
            self.check_single_headers()
            if plane == "token":
                status, note = self.token(body, signed, entry)
            else:
                status, note = self.session_plane(plane, body, signed, entry)
            entry.update(status=status, message=note)
        except Rejected as r:
            rid = self.header(REQUEST_ID_HEADER) or new_response_id()
            self.send_json(r.status, {"code": r.code, "message": r.message},
                           [(REQUEST_ID_HEADER, rid)])
            log(f"{entry['plane']} {self.command} {target} -> {r.status} {r.code}: {r.message}")
            entry.update(status=r.status, code=r.code, message=r.message)
        except Exception as e:  # a fault of the simulator itself: say so, loudly
            log(f"{entry['plane']} {self.command} {target} -> 500: simulator error\n"
                + traceback.format_exc())
            self.close_connection = True
            self.send_json(500, {"code": "SimulatorError", "message": repr(e)})
            entry.update(status=500, code="SimulatorError", message=repr(e))
        record(self.cloud, entry)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any  # noqa: N815

    def logged_headers(self):
        out = {}
        for name, value in self.headers.items():
            if name.lower() == "authorization":
                value = "<masked>"
            out.setdefault(name.lower(), value)
        return out

    def check_host(self, plane):
        want = self.cloud.settings.plane_hosts.get(plane)
        got = _host_name(self.header("host"))
        if want is not None and got != want:
            raise invalid(f"{plane} requests go to host {want}, not {got}")

    def check_single_headers(self):
        for name in _SINGLE_HEADERS:
            values = self.headers.get_all(name) or []
            if len(values) > 1:
                raise invalid(f"header {name} appears {len(values)} times")

    def check_client_headers(self):
        for name in _CLIENT_HEADERS:
            if not self.header(name):
                raise invalid(f"missing header {name}")

    def check_signed_form(self, signed):
        auth = httpsig.parse_authorization(self.header("authorization"))
        if auth.headers != signed:
            raise unauthenticated(f"signed headers are {' '.join(auth.headers)!r}; "
                                  f"this operation requires {' '.join(signed)!r}")
        httpsig.check_date(self.header("date"), self.cloud.settings.max_clock_skew)
        return auth

    def check_body_headers(self, body):
        if self.header("content-length") != str(len(body)):
            raise unauthenticated("Content-Length does not match the body")
        if self.header("content-type") != JSON_TYPE:
            raise unauthenticated(f"Content-Type must be {JSON_TYPE}")
        digest = self.header("x-content-sha256")
        if digest is None:
            raise unauthenticated("missing x-content-sha256 header")
        if digest != httpsig.body_hash(body):
            raise unauthenticated("x-content-sha256 does not match the body")

    def verify(self, auth, public_key):
        text = httpsig.signing_string(auth.headers, self.command, self.path, self.header)
        httpsig.verify_signature(public_key, text, auth.signature)

    # --- token endpoint ---

    def token(self, body, signed, entry):
        auth = self.check_signed_form(signed)
        entry["keyId"] = auth.key_id
        self.check_body_headers(body)
        request = wire.check_canonical(body)
        if not isinstance(request, dict):
            raise invalid("body must be a JSON object")
        unknown = set(request) - {"certificate", "intermediateCertificates", "publicKey"}
        if unknown:
            raise invalid(f"unknown members {sorted(unknown)}")
        leaf_der = _b64_der(request.get("certificate"), "certificate")
        _, _, _, leaf, tenancy = self.cloud.identity()
        if leaf_der != pki.cert_der(leaf):
            raise unauthenticated("certificate is not this instance's current certificate")
        intermediates = request.get("intermediateCertificates")
        if not isinstance(intermediates, list):
            raise invalid("intermediateCertificates must list the intermediate certificate")
        ders = [_b64_der(i, "intermediate certificate") for i in intermediates]
        if ders != [pki.cert_der(self.cloud.authority.intermediate_cert)]:
            raise unauthenticated("intermediateCertificates must hold exactly the instance's "
                                  "intermediate certificate")
        want_key_id = f"{tenancy}/fed-x509/{pki.fingerprint(leaf)}"
        if auth.key_id != want_key_id:
            raise unauthenticated(f"keyId {auth.key_id!r} is not {want_key_id!r}")
        self.verify(auth, x509.load_der_x509_certificate(leaf_der).public_key())
        try:
            session_key = load_der_public_key(_b64_der(request.get("publicKey"), "publicKey"))
        except ValueError:
            raise invalid("publicKey is not a DER SubjectPublicKeyInfo") from None
        if not isinstance(session_key, rsa.RSAPublicKey) or session_key.key_size < 2048:
            raise invalid("publicKey must be an RSA key of at least 2048 bits")
        self.check_client_headers()
        sent, omit = self.apply_fault("token", self.path)
        if sent is not None:
            return sent, FAULT_NOTE
        token, claims = self.cloud.issue_token(session_key)
        extra = [] if omit else [(REQUEST_ID_HEADER, new_response_id())]
        self.send_json(200, {"token": token}, extra)
        entry["tokenExp"] = claims["exp"]
        return 200, None

    # --- data and control planes ---

    def session_plane(self, plane, body, signed, entry):
        auth = self.check_signed_form(signed)
        rid = self.header(REQUEST_ID_HEADER)
        if rid is None:
            raise unauthenticated(f"missing {REQUEST_ID_HEADER} header")
        if httpsig.REQUEST_ID.fullmatch(rid) is None:
            raise unauthenticated(f"{REQUEST_ID_HEADER} {rid!r} is not 32 lower-case hex digits")
        if not self.cloud.use_request_id(rid):
            raise unauthenticated(f"{REQUEST_ID_HEADER} {rid} was used before")
        if plane == "controlplane":
            self.check_body_headers(body)
        elif body:
            raise invalid("this operation takes no body")
        if not auth.key_id.startswith("ST$"):
            raise unauthenticated("keyId must be ST$ followed by a security token")
        entry["keyId"] = "ST$<token>"
        claims, session_key = self.cloud.issuer.verify(auth.key_id[3:])
        entry["tokenJti"] = claims.get("jti")
        self.verify(auth, session_key)
        self.check_client_headers()
        if self.header("content-type") != JSON_TYPE:
            raise invalid(f"Content-Type must be {JSON_TYPE}")
        report = self.check_report(body) if plane == "controlplane" else None
        sent, omit = self.apply_fault(plane, self.path)
        if sent is not None:
            return sent, FAULT_NOTE
        extra = [] if omit else [(REQUEST_ID_HEADER, new_response_id())]
        if plane == "dataplane":
            self.send_json(200, self.cloud.session_list(), extra)
        else:
            self.cloud.add_report(rid, report)
            self.send_json(200, [i["sessionId"] for i in report.get("items") or []], extra)
        return 200, None

    @staticmethod
    def check_report(body):
        report = wire.check_canonical(body)
        if not isinstance(report, dict) or set(report) - {"items"}:
            raise invalid('body must be an object whose only member is "items"')
        items = report.get("items")
        if "items" in report and not isinstance(items, list):
            raise invalid("items must be a list")
        for n, item in enumerate(items or []):
            if not isinstance(item, dict):
                raise invalid(f"items[{n}] is not an object")
            unknown = set(item) - {"lifecycleDetails", "lifecycleState", "sessionId"}
            if unknown:
                raise invalid(f"items[{n}] has unknown members {sorted(unknown)}")
            if not isinstance(item.get("sessionId"), str):
                raise invalid(f"items[{n}].sessionId must be a text")
            if item.get("lifecycleState") not in LIFECYCLE_STATES:
                raise invalid(f"items[{n}].lifecycleState must be one of "
                              f"{list(LIFECYCLE_STATES)}")
            if "lifecycleDetails" in item and not isinstance(item["lifecycleDetails"], str):
                raise invalid(f"items[{n}].lifecycleDetails must be a text")
        return report


def tls_context(cert_file, key_file):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert_file, key_file)
    return ctx


# --- control interface ----------------------------------------------------------------------


class ControlHandler(_Handler):
    """JSON routes; see simctl.py for the client side."""

    def dispatch(self):
        try:
            raw = self.read_body()
            body = json.loads(raw) if raw else None
        except (Rejected, ValueError) as e:
            self.send_json(400, {"error": getattr(e, "message", str(e))})
            return
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in url.path.strip("/").split("/")]
        query = dict(urllib.parse.parse_qsl(url.query))
        try:
            status, value = self.route(self.command, parts, body, query)
        except ControlError as e:
            status, value = e.status, {"error": e.message}
        except (KeyError, TypeError, ValueError) as e:
            status, value = 400, {"error": f"bad request: {e!r}"}
        self.send_json(status, value)
        if value == {"shutdown": True}:
            self.server.on_shutdown()

    do_GET = do_POST = do_PUT = do_DELETE = dispatch  # noqa: N815

    def route(self, method, parts, body, query):
        c = self.cloud
        head = parts[0]
        if method == "GET" and parts == ["health"]:
            return 200, {"ok": True}
        if method == "GET" and parts == ["info"]:
            return 200, c.info()
        if head == "sessions":
            if method == "GET" and len(parts) == 1:
                return 200, c.session_list()
            if method == "POST" and len(parts) == 1:
                return 200, c.put_session(body)
            if method == "POST" and len(parts) == 3 and parts[2] == "terminate":
                return 200, c.terminate_session(parts[1])
            if method == "DELETE" and len(parts) == 2:
                c.drop_session(parts[1])
                return 200, {"dropped": parts[1]}
        if method == "POST" and parts == ["transaction"]:
            return 200, {"transactionId": c.set_transaction(body["transactionId"])}
        if head == "faults":
            if method == "GET" and len(parts) == 1:
                return 200, c.faults()
            if method == "POST" and len(parts) == 1:
                return 200, c.add_fault(body)
            if method == "DELETE" and len(parts) == 1:
                c.clear_faults()
                return 200, {"cleared": True}
            if method == "DELETE" and len(parts) == 2:
                c.clear_faults(int(parts[1]))
                return 200, {"cleared": int(parts[1])}
        if parts == ["reports"]:
            if method == "GET":
                return 200, c.reports()
            if method == "DELETE":
                c.clear_reports()
                return 200, {"cleared": True}
        if parts == ["requests"]:
            if method == "GET":
                return 200, c.requests(query.get("plane"))
            if method == "DELETE":
                c.clear_requests()
                return 200, {"cleared": True}
        if method == "GET" and parts == ["counts"]:
            return 200, c.counts()
        if method == "POST" and parts == ["clock"]:
            c.set_date_offset(body["dateOffsetSeconds"])
            return 200, {"dateOffsetSeconds": c.date_offset()}
        if method == "POST" and parts == ["token-lifetime"]:
            c.set_token_lifetime(body["seconds"])
            return 200, {"tokenLifetime": body["seconds"]}
        if method == "POST" and parts == ["identity", "rotate"]:
            c.rotate_identity((body or {}).get("tenancy"))
            return 200, c.info()
        if method == "POST" and parts == ["shutdown"]:
            return 200, {"shutdown": True}
        raise ControlError(404, f"no control route {method} {self.path}")


class ControlServer(_Server):
    def __init__(self, address, cloud, on_shutdown):
        self.on_shutdown = on_shutdown
        super().__init__(address, ControlHandler, cloud)
