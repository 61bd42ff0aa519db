"""Helpers shared by the demo and the end-to-end suite. They run inside the private world
of tools/e2e/world.sh, whose environment variables (VZ_WS, VZ_BIN, VZ_CONFIG, ...) they
read: the simulated cloud's control client, the plugin driven by vezevodu-host, session
key pairs, a real ssh login, and the authorized keys files of the test users."""

import os
import pwd
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VZ_REPO"], "tools", "simcloud"))
import simctl  # noqa: E402  (the path is set just above)

WS = os.environ["VZ_WS"]
BIN = os.environ["VZ_BIN"]
CONFIG = os.environ["VZ_CONFIG"]
MAP_FILE = os.environ["VZ_MAP_FILE"]
LOG_DIR = os.environ["VZ_LOG_DIR"]
COOKIE = os.environ["VZ_COOKIE"]
SSHD_PORT = 22


def ctl():
    return simctl.SimCtl(os.environ["SIMCLOUD_CONTROL"])


def wait_until(what, check, timeout=30.0, interval=0.1):
    """Polls check() until it returns a true value, which is returned; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


# ---- keys and logins ------------------------------------------------------------------

class KeyPair:
    """A fresh ed25519 key pair in the workspace, as a session's key."""

    def __init__(self, name):
        self.private = os.path.join(WS, f"key-{name}-{time.monotonic_ns()}")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"session {name}",
                        "-f", self.private], check=True, stdout=subprocess.DEVNULL)
        with open(self.private + ".pub") as f:
            self.public = f.read().strip()
        # The key's type and base64 body: what an authorized keys line must carry.
        self.blob = " ".join(self.public.split()[:2])


def ssh_login(user, key, command="echo logged-in-as-$(id -un)"):
    """Runs `command` through a real ssh login to 127.0.0.1; returns (status, output)."""
    proc = subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", key.private, "-p", str(SSHD_PORT),
         "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR",
         f"{user}@127.0.0.1", command],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        timeout=30)
    return proc.returncode, proc.stdout.strip()


def authorized_keys_path(user):
    return os.path.join(pwd.getpwnam(user).pw_dir, ".ssh", "authorized_keys")


def authorized_keys(user):
    """The lines of the user's authorized keys file ([] when it does not exist)."""
    try:
        with open(authorized_keys_path(user)) as f:
            return [line for line in f.read().splitlines() if line.strip()]
    except FileNotFoundError:
        return []


def has_key(user, key):
    return any(key.blob in line for line in authorized_keys(user))


def collection_files():
    """The plugin's collection file and its companions that exist now."""
    folder, base = os.path.split(MAP_FILE)
    return sorted(n for n in os.listdir(folder) if n.startswith(base))


# ---- the plugin, driven by the host driver ---------------------------------------------

class Plugin:
    """vezevodu-host running `start`, then waiting for a go-ahead file, then the rest.

    The host driver runs its commands in order; `proceed()` creates the file it waits for,
    so a test decides when the plugin is stopped, shut down or killed."""

    def __init__(self, name, mtls=False, after=("stop", "shutdown", "wait"), timeout=120):
        self.name = name
        self.go = os.path.join(WS, f"go-{name}-{time.monotonic_ns()}")
        self.out_path = os.path.join(WS, f"host-{name}.out")
        self.err_path = os.path.join(WS, f"host-{name}.err")
        args = [os.path.join(BIN, "vezevodu-host"), "--cookie", COOKIE, "--timeout",
                str(timeout), "--plugin-stderr", os.path.join(WS, f"plugin-{name}.stderr")]
        if mtls:
            args.append("--mtls")
        args += ["status", "start", "await-file", self.go, *after, "--",
                 os.path.join(BIN, "vezevodu"), "-agent-config", CONFIG]
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.err)

    def lines(self):
        with open(self.out_path) as f:
            return f.read().splitlines()

    def line(self, prefix):
        """The host driver's first output line starting with prefix, or None."""
        return next((l for l in self.lines() if l.startswith(prefix)), None)

    def wait_started(self, timeout=30):
        started = wait_until("the plugin's Start answer", lambda: self.line("start: "), timeout)
        if started != "start: success=true":
            raise AssertionError(f"Start failed: {started}\n{self.describe()}")
        return started

    def proceed(self):
        open(self.go, "w").close()

    def finish(self, timeout=60):
        """Lets the host driver go on and waits for it; returns (status, output lines)."""
        self.proceed()
        try:
            status = self.proc.wait(timeout)
        finally:
            self.out.close()
            self.err.close()
        return status, self.lines()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.err.close()

    def describe(self):
        with open(self.err_path) as f:
            err = f.read()
        log_tail = "\n".join(plugin_log().splitlines()[-25:])
        return ("host driver output:\n" + "\n".join(self.lines()) + "\nhost driver errors:\n" +
                err + "\nplugin log (last lines):\n" + log_tail)


def plugin_log():
    try:
        with open(os.path.join(LOG_DIR, "bastions.log")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def report_items(reports):
    """Every reported item, oldest first, as (sessionId, lifecycleState, lifecycleDetails)."""
    out = []
    for report in reports:
        for item in report["items"]:
            out.append((item["sessionId"], item["lifecycleState"], item.get("lifecycleDetails")))
    return out


def latest_state(reports, session_id):
    """The last reported (state, details) of a session, or None."""
    found = None
    for sid, state, details in report_items(reports):
        if sid == session_id:
            found = (state, details)
    return found
