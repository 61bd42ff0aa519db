#!/usr/bin/python3
"""Client of the simulated cloud's control interface, as a module (SimCtl, launch) and as
a command line tool (run with --help). Every command prints the JSON answer."""

import argparse
import json
import os
import select
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

DEFAULT_CONTROL = "127.0.0.1:8900"
SIMCLOUD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "simcloud.py")


class SimCtlError(Exception):
    def __init__(self, status, message):
        super().__init__(f"control interface answered {status}: {message}")
        self.status = status
        self.message = message


class SimCtl:
    def __init__(self, address=DEFAULT_CONTROL, timeout=10):
        self.base = f"http://{address}"
        self.timeout = timeout
        # The control interface is on loopback: never send its requests through a proxy.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with self.opener.open(req, timeout=self.timeout) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            try:
                message = json.loads(e.read()).get("error", "")
            except ValueError:
                message = ""
            raise SimCtlError(e.code, message) from None

    # --- general ---
    def health(self):
        return self.call("GET", "/health")

    def info(self):
        return self.call("GET", "/info")

    def shutdown(self):
        return self.call("POST", "/shutdown")

    # --- sessions ---
    def sessions(self):
        return self.call("GET", "/sessions")

    def put_session(self, record):
        """Adds or replaces a session given by its list members (plus "omit")."""
        return self.call("POST", "/sessions", record)

    def add_session(self, session_id, user=None, port=None, key=None, state="ACTIVE",
                    ttl=None, created_ms=None, expire_ms=None, omit=()):
        record = {"sessionId": session_id, "desiredSessionState": state}
        for name, value in (("sessionUserName", user), ("port", port), ("keyDetails", key),
                            ("sessionTtlInSeconds", ttl), ("sessionCreationTime", created_ms),
                            ("sessionExpireTime", expire_ms)):
            if value is not None:
                record[name] = value
        if omit:
            record["omit"] = list(omit)
        return self.put_session(record)

    def end_session(self, session_id):
        return self.call("POST", f"/sessions/{urllib.parse.quote(session_id, safe='')}/terminate")

    def drop_session(self, session_id):
        return self.call("DELETE", f"/sessions/{urllib.parse.quote(session_id, safe='')}")

    def set_transaction(self, value):
        """A decimal text sets the counter, None leaves the member out, other text is sent."""
        return self.call("POST", "/transaction", {"transactionId": value})

    # --- faults ---
    def fail(self, plane, status=None, times=None, hang=None, reset=False, path=None,
             body=None, raw_body=None, omit_request_id=False):
        rule = {"plane": plane}
        for name, value in (("status", status), ("times", times), ("hang", hang),
                            ("path", path), ("body", body), ("rawBody", raw_body)):
            if value is not None:
                rule[name] = value
        if reset:
            rule["reset"] = True
        if omit_request_id:
            rule["omitRequestId"] = True
        return self.call("POST", "/faults", rule)

    def faults(self):
        return self.call("GET", "/faults")

    def clear_faults(self, fault_id=None):
        return self.call("DELETE", "/faults" if fault_id is None else f"/faults/{fault_id}")

    # --- what the cloud received ---
    def reports(self):
        return self.call("GET", "/reports")

    def clear_reports(self):
        return self.call("DELETE", "/reports")

    def requests(self, plane=None):
        query = "" if plane is None else "?" + urllib.parse.urlencode({"plane": plane})
        return self.call("GET", "/requests" + query)

    def counts(self):
        return self.call("GET", "/counts")

    def clear_requests(self):
        return self.call("DELETE", "/requests")

    # --- the service's clock ---
    def set_date_offset(self, seconds):
        """The served "Date" runs `seconds` ahead of this machine's clock."""
        return self.call("POST", "/clock", {"dateOffsetSeconds": seconds})

    # --- identity and tokens ---
    def set_token_lifetime(self, seconds):
        return self.call("POST", "/token-lifetime", {"seconds": seconds})

    def rotate_identity(self, tenancy=None):
        return self.call("POST", "/identity/rotate", {} if tenancy is None else
                         {"tenancy": tenancy})

    # --- waiting (bounded polling) ---
    def wait_for(self, fetch, done, timeout=30, interval=0.1):
        """Polls fetch() until done(value); returns the value or raises TimeoutError."""
        deadline = time.monotonic() + timeout
        while True:
            value = fetch()
            if done(value):
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(f"condition not met within {timeout}s; last value: {value}")
            time.sleep(interval)

    def wait_reports(self, count, timeout=30):
        return self.wait_for(self.reports, lambda r: len(r) >= count, timeout)

    def wait_requests(self, plane, count, timeout=30):
        return self.wait_for(lambda: self.requests(plane), lambda r: len(r) >= count, timeout)


class Running:
    """A simulated cloud started by `launch`."""

    def __init__(self, proc, endpoints):
        self.proc = proc
        self.endpoints = endpoints
        self.ctl = SimCtl(endpoints["control"])

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            try:
                self.ctl.shutdown()
            except (OSError, SimCtlError):
                self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode


def launch(state_dir, args=(), stderr=None, timeout=60, python=sys.executable):
    """Starts simcloud.py with --state-dir and the given arguments and waits for its ready
    line. Returns a Running."""
    proc = subprocess.Popen([python, SIMCLOUD, "--state-dir", state_dir, *args],
                            stdout=subprocess.PIPE, stderr=stderr, text=True)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            proc.kill()
            proc.wait()
            raise TimeoutError(f"simcloud did not print its ready line within {timeout}s")
        line = proc.stdout.readline()
        if not line:
            proc.wait()
            raise RuntimeError(f"simcloud exited with status {proc.returncode} before ready")
        if line.startswith("ready "):
            return Running(proc, json.loads(line[len("ready "):]))


# --- command line -----------------------------------------------------------------------------


def _parser():
    p = argparse.ArgumentParser(description="Steers a running simulated cloud.")
    p.add_argument("--control", default=os.environ.get("SIMCLOUD_CONTROL", DEFAULT_CONTROL),
                   help="control interface address (default $SIMCLOUD_CONTROL or "
                        f"{DEFAULT_CONTROL})")
    sub = p.add_subparsers(dest="command", required=True)
    for name in ("health", "info", "sessions", "faults", "counts", "shutdown"):
        sub.add_parser(name)

    a = sub.add_parser("add-session", help="add or replace a session")
    a.add_argument("--id", required=True)
    a.add_argument("--user")
    a.add_argument("--port", type=int)
    key = a.add_mutually_exclusive_group()
    key.add_argument("--key", help="public key line")
    key.add_argument("--key-file", help="file holding the public key line")
    a.add_argument("--state", default="ACTIVE")
    a.add_argument("--ttl", type=int, help="sessionTtlInSeconds")
    a.add_argument("--created-ms", type=int, help="sessionCreationTime (default now)")
    a.add_argument("--expire-ms", type=int,
                   help="sessionExpireTime (default creation + ttl when --ttl is given)")
    a.add_argument("--omit", action="append", default=[], help="member to leave out")

    for name in ("end-session", "drop-session"):
        sub.add_parser(name).add_argument("id")

    t = sub.add_parser("set-transaction")
    g = t.add_mutually_exclusive_group(required=True)
    g.add_argument("value", nargs="?")
    g.add_argument("--absent", action="store_true", help="leave transactionId out")

    f = sub.add_parser("fail", help="make a plane fail")
    f.add_argument("plane", choices=["metadata", "token", "dataplane", "controlplane"])
    f.add_argument("--status", type=int)
    f.add_argument("--times", type=int, help="number of requests (default: until cleared)")
    f.add_argument("--hang", type=float, help="seconds to wait before answering")
    f.add_argument("--reset", action="store_true", help="reset the connection")
    f.add_argument("--path", help="only requests whose path starts with this")
    f.add_argument("--raw-body", help="answer body text")
    f.add_argument("--omit-request-id", action="store_true")

    c = sub.add_parser("clear-faults")
    c.add_argument("id", nargs="?", type=int)

    r = sub.add_parser("reports")
    r.add_argument("--clear", action="store_true")
    q = sub.add_parser("requests")
    q.add_argument("--plane")
    q.add_argument("--clear", action="store_true")

    sub.add_parser("token-lifetime").add_argument("seconds", type=int)
    sub.add_parser("rotate-identity").add_argument("--tenancy")

    w = sub.add_parser("wait-reports", help="wait until N reports were received")
    w.add_argument("--count", type=int, required=True)
    w.add_argument("--timeout", type=float, default=30)
    w = sub.add_parser("wait-requests", help="wait until a plane received N requests")
    w.add_argument("--plane", required=True)
    w.add_argument("--count", type=int, required=True)
    w.add_argument("--timeout", type=float, default=30)
    return p


def _run(ctl, a):
    simple = {"health": ctl.health, "info": ctl.info, "sessions": ctl.sessions,
              "faults": ctl.faults, "counts": ctl.counts, "shutdown": ctl.shutdown}
    if a.command in simple:
        return simple[a.command]()
    if a.command == "add-session":
        key = a.key
        if a.key_file:
            with open(a.key_file) as kf:
                key = kf.read().strip()
        return ctl.add_session(a.id, a.user, a.port, key, a.state, a.ttl, a.created_ms,
                               a.expire_ms, a.omit)
    if a.command == "end-session":
        return ctl.end_session(a.id)
    if a.command == "drop-session":
        return ctl.drop_session(a.id)
    if a.command == "set-transaction":
        return ctl.set_transaction(None if a.absent else a.value)
    if a.command == "fail":
        return ctl.fail(a.plane, a.status, a.times, a.hang, a.reset, a.path, None, a.raw_body,
                        a.omit_request_id)
    if a.command == "clear-faults":
        return ctl.clear_faults(a.id)
    if a.command == "reports":
        return ctl.clear_reports() if a.clear else ctl.reports()
    if a.command == "requests":
        return ctl.clear_requests() if a.clear else ctl.requests(a.plane)
    if a.command == "token-lifetime":
        return ctl.set_token_lifetime(a.seconds)
    if a.command == "rotate-identity":
        return ctl.rotate_identity(a.tenancy)
    if a.command == "wait-reports":
        return ctl.wait_reports(a.count, a.timeout)
    if a.command == "wait-requests":
        return ctl.wait_requests(a.plane, a.count, a.timeout)
    raise AssertionError(a.command)


def main(argv=None):
    a = _parser().parse_args(argv)
    try:
        print(json.dumps(_run(SimCtl(a.control), a), indent=2))
    except (SimCtlError, TimeoutError, OSError) as e:
        print(f"simctl: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
