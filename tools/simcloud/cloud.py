"""State of the simulated cloud shared by its servers: settings, identity, the session list
with its transaction id, request ids seen, received reports, injected faults and the
request log. One lock guards all of it."""

import copy
import hashlib
import itertools
import threading
import time
import uuid

from cryptography.hazmat.primitives import serialization

from httpsig import invalid
from pki import fingerprint

PLANES = ("metadata", "token", "dataplane", "controlplane")
DESIRED_STATES = ("ACTIVE", "TERMINATE")
LIFECYCLE_STATES = ("ACTIVE", "DELETED", "FAILED")

# Members of a listed session, in the order the list shows them.
SESSION_KEYS = ("sessionId", "desiredSessionState", "port", "sessionUserName", "keyDetails",
                "sessionCreationTime", "sessionTtlInSeconds", "sessionExpireTime")

_LOG_LIMIT = 20000


class ControlError(Exception):
    """A control request that cannot be carried out (answered with 400 or 404)."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Settings:
    """Values fixed on the command line (token lifetime can change at run time)."""

    def __init__(self, **kw):
        self.tenancy = kw["tenancy"]
        self.instance_id = kw["instance_id"]
        self.compartment_id = kw["compartment_id"]
        self.region = kw["region"]
        self.region_id = kw["region_id"]
        self.region_key = kw["region_key"]
        self.realm_key = kw["realm_key"]
        self.realm_domain = kw["realm_domain"]
        self.availability_domain = kw["availability_domain"]
        self.token_lifetime = kw["token_lifetime"]
        self.max_clock_skew = kw["max_clock_skew"]
        # Plane name -> the one Host name that plane accepts (absent: any host).
        self.plane_hosts = kw["plane_hosts"]

    def region_info(self):
        return {"realmDomainComponent": self.realm_domain, "realmKey": self.realm_key,
                "regionIdentifier": self.region_id, "regionKey": self.region_key}

    def instance_document(self):
        return {
            "availabilityDomain": self.availability_domain,
            "faultDomain": "FAULT-DOMAIN-1",
            "compartmentId": self.compartment_id,
            "id": self.instance_id,
            "image": "xrid1.image.sim.image0001",
            "region": self.region,
            "canonicalRegionName": self.region_id,
            "shape": "Sim.Standard.1",
            "state": "Running",
            "displayName": "simcloud-instance",
            "hostname": "simcloud-instance",
            "agentConfig": {"monitoringDisabled": False, "managementDisabled": False,
                            "allPluginsDisabled": False,
                            "pluginsConfig": [{"name": "Bastion", "desiredState": "ENABLED"}]},
            "regionInfo": self.region_info(),
            "freeformTags": {},
            "zeqAdName": self.availability_domain,
        }


_OMIT = object()


class Cloud:
    def __init__(self, settings, authority, issuer):
        self.settings = settings
        self.authority = authority
        self.issuer = issuer
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self._sessions = {}
        self._txn = 1
        self._txn_override = None  # None: the counter; _OMIT: no member; else that text
        self._request_ids = set()
        self._reports = []
        self._faults = []
        self._fault_ids = itertools.count(1)
        self._log = []
        self._seq = itertools.count(1)
        self._counts = {}
        self._date_offset = 0  # seconds the served "Date" runs ahead of this machine's clock
        self._tokens_issued = 0
        self._session_keys = set()

    # --- sessions -----------------------------------------------------------------------

    def _changed(self):
        self._txn += 1

    def _transaction_id(self):
        if self._txn_override is None:
            return str(self._txn)
        return None if self._txn_override is _OMIT else self._txn_override

    def session_list(self):
        """The data plane's answer: {"items": [...], "transactionId": "N"}."""
        with self.lock:
            body = {"items": [copy.deepcopy(s) for s in self._sessions.values()]}
            txn = self._transaction_id()
            if txn is not None:
                body["transactionId"] = txn
            return body

    def put_session(self, given):
        """Adds or replaces a session. `given` holds the list's member names; "omit" names
        members to leave out of the listed record altogether. Defaults: desiredSessionState
        "ACTIVE", sessionCreationTime now, sessionExpireTime creation + TTL when a TTL is
        given."""
        if not isinstance(given, dict):
            raise ControlError(400, "session must be a JSON object")
        unknown = set(given) - set(SESSION_KEYS) - {"omit"}
        if unknown:
            raise ControlError(400, f"unknown session members: {sorted(unknown)}")
        sid = given.get("sessionId")
        if not isinstance(sid, str) or not sid:
            raise ControlError(400, "sessionId must be a non-empty text")
        omit = given.get("omit", [])
        if not isinstance(omit, list) or not set(omit) <= set(SESSION_KEYS):
            raise ControlError(400, f"omit must list member names of {list(SESSION_KEYS)}")
        record = dict(given)
        record.pop("omit", None)
        record.setdefault("desiredSessionState", "ACTIVE")
        record.setdefault("sessionCreationTime", int(time.time() * 1000))
        ttl = record.get("sessionTtlInSeconds")
        created = record.get("sessionCreationTime")
        if "sessionExpireTime" not in record and isinstance(ttl, int) and isinstance(created, int):
            record["sessionExpireTime"] = created + ttl * 1000
        for key in omit:
            record.pop(key, None)
        ordered = {k: record[k] for k in SESSION_KEYS if k in record}
        with self.lock:
            self._sessions[sid] = ordered
            self._changed()
            return copy.deepcopy(ordered)

    def terminate_session(self, sid):
        with self.lock:
            if sid not in self._sessions:
                raise ControlError(404, f"no session {sid!r}")
            self._sessions[sid]["desiredSessionState"] = "TERMINATE"
            self._changed()
            return copy.deepcopy(self._sessions[sid])

    def drop_session(self, sid):
        with self.lock:
            if self._sessions.pop(sid, None) is None:
                raise ControlError(404, f"no session {sid!r}")
            self._changed()

    def set_transaction(self, value):
        """A decimal text sets the counter; null leaves the member out; other text is sent
        as it is until the next call."""
        with self.lock:
            if value is None:
                self._txn_override = _OMIT
            elif isinstance(value, str) and value.isdecimal():
                self._txn, self._txn_override = int(value), None
            elif isinstance(value, str):
                self._txn_override = value
            else:
                raise ControlError(400, "transactionId must be a text or null")
            return self._transaction_id()

    # --- request ids, reports, tokens ------------------------------------------------------

    def use_request_id(self, rid):
        """Records a request id; False if it was seen before."""
        with self.lock:
            if rid in self._request_ids:
                return False
            self._request_ids.add(rid)
            return True

    def add_report(self, request_id, body):
        with self.lock:
            report = {"seq": next(self._seq), "time": time.time(), "requestId": request_id,
                      "items": copy.deepcopy(body.get("items"))}
            self._reports.append(report)
            return report

    def reports(self):
        with self.lock:
            return copy.deepcopy(self._reports)

    def clear_reports(self):
        with self.lock:
            self._reports.clear()

    def issue_token(self, session_key):
        """Issues a token for a session key that never had one: a client makes a new key
        pair for every token request."""
        der = session_key.public_bytes(serialization.Encoding.DER,
                                       serialization.PublicFormat.SubjectPublicKeyInfo)
        digest = hashlib.sha256(der).digest()
        with self.lock:
            if digest in self._session_keys:
                raise invalid("publicKey already has a token: every token request needs a "
                              "fresh session key")
            self._session_keys.add(digest)
            lifetime = self.settings.token_lifetime
            self._tokens_issued += 1
        return self.issuer.issue(session_key, self.settings.instance_id,
                                 self.authority.tenancy, lifetime)

    def set_token_lifetime(self, seconds):
        if not isinstance(seconds, int) or isinstance(seconds, bool) or seconds < 1:
            raise ControlError(400, "seconds must be a positive integer")
        with self.lock:
            self.settings.token_lifetime = seconds

    def rotate_identity(self, tenancy=None):
        with self.lock:
            tenancy = self.authority.tenancy if tenancy is None else tenancy
            self.authority.issue_identity(tenancy, self.settings.instance_id)

    def identity(self):
        """(leaf cert PEM, leaf key PEM, intermediate PEM, leaf cert, tenancy), consistent."""
        with self.lock:
            a = self.authority
            return (a.leaf_cert_pem(), a.leaf_key_pem(), a.intermediate_pem(), a.leaf_cert,
                    a.tenancy)

    # --- faults ----------------------------------------------------------------------------

    def add_fault(self, given):
        """A fault rule: {"plane", "path"?, "status"?, "body"?, "rawBody"?, "hang"?,
        "reset"?, "omitRequestId"?, "times"?}; absent "times" means until cleared."""
        if not isinstance(given, dict):
            raise ControlError(400, "fault must be a JSON object")
        allowed = {"plane", "path", "status", "body", "rawBody", "hang", "reset",
                   "omitRequestId", "times"}
        unknown = set(given) - allowed
        if unknown:
            raise ControlError(400, f"unknown fault members: {sorted(unknown)}")
        if given.get("plane") not in PLANES:
            raise ControlError(400, f"plane must be one of {list(PLANES)}")
        status = given.get("status")
        if status is not None and (not isinstance(status, int) or not 100 <= status <= 599):
            raise ControlError(400, "status must be an HTTP status code")
        hang = given.get("hang")
        if hang is not None and (not isinstance(hang, (int, float)) or hang < 0):
            raise ControlError(400, "hang must be a number of seconds")
        times = given.get("times")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ControlError(400, "times must be a positive integer")
        if "rawBody" in given and not isinstance(given["rawBody"], str):
            raise ControlError(400, "rawBody must be a text")
        if "body" in given and "rawBody" in given:
            raise ControlError(400, "give body or rawBody, not both")
        if given.get("reset") and (status is not None or "body" in given or "rawBody" in given):
            raise ControlError(400, "a reset sends no answer: no status or body")
        if not (status is not None or hang is not None or given.get("reset")
                or given.get("omitRequestId") or "body" in given or "rawBody" in given):
            raise ControlError(400, "fault does nothing: give status, body, rawBody, hang, "
                                    "reset or omitRequestId")
        with self.lock:
            fault = dict(given, id=next(self._fault_ids), hits=0)
            self._faults.append(fault)
            return copy.deepcopy(fault)

    def take_fault(self, plane, path):
        """The first rule matching plane and path prefix, counted as used once."""
        with self.lock:
            for fault in self._faults:
                if fault["plane"] != plane or not path.startswith(fault.get("path", "")):
                    continue
                fault["hits"] += 1
                if fault.get("times") is not None:
                    fault["times"] -= 1
                    if fault["times"] == 0:
                        self._faults.remove(fault)
                return copy.deepcopy(fault)
            return None

    def faults(self):
        with self.lock:
            return copy.deepcopy(self._faults)

    def clear_faults(self, fault_id=None):
        with self.lock:
            if fault_id is None:
                self._faults.clear()
                return
            for fault in self._faults:
                if fault["id"] == fault_id:
                    self._faults.remove(fault)
                    return
            raise ControlError(404, f"no fault {fault_id}")

    # --- request log -----------------------------------------------------------------------

    def log_request(self, entry):
        with self.lock:
            entry = dict(entry, seq=next(self._seq), time=time.time())
            self._log.append(entry)
            if len(self._log) > _LOG_LIMIT:
                del self._log[: len(self._log) - _LOG_LIMIT]
            plane = self._counts.setdefault(entry["plane"], {"total": 0, "byStatus": {}})
            plane["total"] += 1
            key = str(entry["status"])
            plane["byStatus"][key] = plane["byStatus"].get(key, 0) + 1

    def requests(self, plane=None):
        with self.lock:
            return [copy.deepcopy(e) for e in self._log if plane is None or e["plane"] == plane]

    def counts(self):
        with self.lock:
            return copy.deepcopy(self._counts)

    def clear_requests(self):
        with self.lock:
            self._log.clear()
            self._counts.clear()

    # --- the service's clock ------------------------------------------------------------

    def set_date_offset(self, seconds):
        """Makes the "Date" of every answer run `seconds` ahead of this machine's clock
        (behind when negative), as a service whose clock differs from the host's."""
        with self.lock:
            self._date_offset = int(seconds)

    def date_offset(self):
        with self.lock:
            return self._date_offset

    def info(self):
        with self.lock:
            return {"tenancy": self.authority.tenancy,
                    "instanceId": self.settings.instance_id,
                    "region": self.settings.region,
                    "regionInfo": self.settings.region_info(),
                    "leafFingerprint": fingerprint(self.authority.leaf_cert),
                    "tokenLifetime": self.settings.token_lifetime,
                    "tokensIssued": self._tokens_issued,
                    "transactionId": self._transaction_id(),
                    "dateOffset": self._date_offset,
                    "planeHosts": dict(self.settings.plane_hosts)}


def new_response_id():
    return uuid.uuid4().hex.upper()
