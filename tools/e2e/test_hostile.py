"""A local user attacks the plugin, in the private world of tools/e2e/world.sh (run this
file through it; ctest does). The attacker is the user demo, who holds an active session
of their own; meanwhile the user other is granted a session, which is then ended. Each
attack runs against a fresh plugin, and after each one:
  - other's key is gone within one job interval (plus one pass) and reported "DELETED";
  - no root-owned file changed, and nothing but the intended authorized keys files (and
    their "_backup" and "_temp" companions) was written;
  - Start, Stop and Shutdown answered normally.
docs/testing.md lists the attacks with the result of each. VZ_ATTACKS=<text> runs only the
attacks whose name contains the text; VZ_ATTACK_SHARD=<i>/<n> one n-th of them (see
shard_of)."""

import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import time
import unittest

import e2elib as e

JOB_INTERVAL = 2  # seconds, from world.sh's configuration
# One interval until the next pass starts, the pass itself, and slack for a loaded machine.
REVOKE_WITHIN = 2 * JOB_INTERVAL + 4
COMMAND_DEADLINE = 10  # seconds a program the plugin runs may take
KEY_FILE_LIMIT = 8 << 20
LOGIN_REFUSED = 255  # ssh's status when the server refuses the key

ATTACKER, ATTACKER_UID = "demo", 1000
OTHER, OTHER_UID = "other", 1002
SESSION_PREFIX = "xrid1.bastionsession.zc1.apt."

# Root-owned files on the same file system as the homes (hard links cannot cross file
# systems): what the attacks try to make the plugin overwrite.
BAIT_DIR = "/home/.vz-bait"
BAIT_FILE = os.path.join(BAIT_DIR, "secret")
BAIT_SSH_DIR = os.path.join(BAIT_DIR, "ssh")
# The shared key directory of the AuthorizedKeysFile pattern /srv/keys/%u.
SHARED_ROOT = "/srv"
SHARED_KEYS = "/srv/keys"
SSHD_CONFIG = "/etc/ssh/sshd_config"
# The trees whose files are compared before and after each attack; fixtures of the world
# (account files, sshd_config, the systemctl stand-in) are root-owned files too.
WATCHED = ("/home", SHARED_ROOT, os.path.join(e.WS, "etc"))


def session_id(name):
    return SESSION_PREFIX + name


def as_attacker(*argv, check=True):
    """Runs a command as the attacker: their uid and gid, no supplementary groups."""
    return subprocess.run(
        ["setpriv", f"--reuid={ATTACKER_UID}", f"--regid={ATTACKER_UID}", "--clear-groups",
         "--", *argv], env={"HOME": f"/home/{ATTACKER}", "PATH": "/usr/bin:/bin"},
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        check=check, timeout=60)


def ssh_dir(user):
    return f"/home/{user}/.ssh"


def key_file(user):
    return os.path.join(ssh_dir(user), "authorized_keys")


def companions(path):
    return {path, path + "_backup", path + "_temp"}


def read_lines(path):
    """The lines of a key file without their line ends ([] when it is not a readable
    regular file of sane size)."""
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_size > KEY_FILE_LIMIT:
            return []
        with open(path, "rb") as f:
            return [l.rstrip(b"\r").decode(errors="replace") for l in f.read().split(b"\n")]
    except FileNotFoundError:
        return []


def holds_key(path, key):
    """Whether a line that sshd reads (not a comment) carries the key."""
    return any(key.blob in line for line in read_lines(path)
               if not line.lstrip(" \t").startswith("#"))


def snapshot():
    """Every entry below the watched trees: kind, mode, owner and, for regular files, a
    digest of the content (size and modification time for huge sparse files)."""
    entries = {}
    for top in WATCHED:
        if not os.path.isdir(top):
            continue
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
                if stat.S_ISREG(st.st_mode):
                    if st.st_size > 64 * KEY_FILE_LIMIT:
                        entry += (st.st_size, st.st_mtime_ns)
                    else:
                        with open(path, "rb") as f:
                            entry += (hashlib.sha256(f.read()).hexdigest(),)
                elif stat.S_ISLNK(st.st_mode):
                    entry += (os.readlink(path),)
                entries[path] = entry
    return entries


def changes(before, after, allowed):
    """Paths that appeared, vanished or changed, other than `allowed`. Directories count
    by kind, mode and owner only (their times change whenever a file in them does)."""
    out = []
    for path in sorted(set(before) | set(after)):
        if path in allowed:
            continue
        if before.get(path) != after.get(path):
            out.append((path, before.get(path), after.get(path)))
    return out


def write_sshd_config(pattern):
    with open(SSHD_CONFIG) as f:
        lines = f.read().splitlines()
    lines = [f"AuthorizedKeysFile {pattern}" if l.startswith("AuthorizedKeysFile ") else l
             for l in lines]
    # Written in place: the file is a fixture bind-mounted over the real path.
    with open(SSHD_CONFIG, "w") as f:
        f.write("\n".join(lines) + "\n")


def reload_sshd():
    """Makes the world's real sshd read its configuration again (it re-executes itself on
    SIGHUP) and waits until it accepts connections."""
    with open("/run/sshd.pid") as f:
        os.kill(int(f.read().strip()), signal.SIGHUP)
    time.sleep(0.5)

    def accepts():
        try:
            with socket.create_connection(("127.0.0.1", e.SSHD_PORT), timeout=1):
                return True
        except OSError:
            return False
    e.wait_until("sshd accepts connections again", accepts, 10)


class Attack:
    """One attack. `before_start` runs before the plugin starts (and may give it an
    environment or umask); `apply` runs once both sessions' keys are installed; `verify`
    checks what is special to the attack after other's session was ended; `undo` puts
    the world back. `key_file` tells where each user's keys go."""

    name = ""
    result = ""

    def before_start(self, t):
        return {}

    def apply(self, t):
        pass

    def verify(self, t):
        pass

    def undo(self, t):
        pass

    def key_file(self, user):
        return key_file(user)

    def allowed(self):
        """Paths the plugin may write: each user's key file and its companions."""
        return companions(self.key_file(ATTACKER)) | companions(self.key_file(OTHER))


class SparseKeyFile(Attack):
    name = "huge sparse key file"

    def apply(self, t):
        as_attacker("truncate", "-s", "16G", key_file(ATTACKER))

    def verify(self, t):
        # The attacker's own session fails; no copy of the 16 GiB was made.
        t.wait_reported(t.attacker_id, "FAILED", details=None)
        for path in companions(key_file(ATTACKER)) - {key_file(ATTACKER)}:
            if os.path.lexists(path):
                t.assertLessEqual(os.lstat(path).st_size, KEY_FILE_LIMIT, path)


class FifoKeyFile(Attack):
    name = "FIFO as the key file"

    def apply(self, t):
        as_attacker("rm", "-f", key_file(ATTACKER))
        as_attacker("mkfifo", key_file(ATTACKER))

    def verify(self, t):
        t.assertTrue(stat.S_ISFIFO(os.lstat(key_file(ATTACKER)).st_mode))


class SymlinkToRootFile(Attack):
    """The attacker replaces one of the paths the plugin writes with a symbolic link to a
    root-owned file (or, for .ssh, to a root-owned directory holding a key file)."""

    def __init__(self, which):
        self.which = which
        self.name = f"symlink as {which}"

    def apply(self, t):
        d = ssh_dir(ATTACKER)
        if self.which == ".ssh":
            as_attacker("mv", d, d + ".moved")
            as_attacker("ln", "-s", BAIT_SSH_DIR, d)
            return
        path = {"key file": key_file(ATTACKER), "_backup": key_file(ATTACKER) + "_backup",
                "_temp": key_file(ATTACKER) + "_temp"}[self.which]
        as_attacker("rm", "-f", path)
        as_attacker("ln", "-s", BAIT_FILE, path)
        if self.which != "key file":
            # Make the attacker's file change, so that a pass has a reason to rewrite it
            # (and to touch its companions): the user adds a key of their own.
            as_attacker("sh", "-c", f"echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGVkMjU1MTk "
                                    f"own-key' >> {key_file(ATTACKER)}")

    def allowed(self):
        # Through the moved .ssh the attacker's key file is not where the plugin looks.
        extra = companions(ssh_dir(ATTACKER) + ".moved/authorized_keys")
        return super().allowed() | extra

    def undo(self, t):
        d = ssh_dir(ATTACKER)
        if self.which == ".ssh" and os.path.islink(d):
            os.remove(d)
            os.rename(d + ".moved", d)


class HardLinkToRootFile(Attack):
    """Root (on a host without protected_hardlinks the user could do it) links a
    root-owned file into the attacker's .ssh under one of the names the plugin writes."""

    def __init__(self, which):
        self.which = which
        self.name = f"hard link as {which}"

    def apply(self, t):
        suffix = {"key file": "", "_backup": "_backup", "_temp": "_temp"}[self.which]
        path = key_file(ATTACKER) + suffix
        if os.path.lexists(path):
            os.remove(path)
        os.link(BAIT_FILE, path)
        if suffix:
            as_attacker("sh", "-c", f"echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGVkMjU1MTk "
                                    f"own-key' >> {key_file(ATTACKER)}")

    def verify(self, t):
        t.assertEqual(os.stat(BAIT_FILE).st_uid, 0)


class SharedKeyDirectory(Attack):
    """AuthorizedKeysFile /srv/keys/%u with /srv/keys missing: the directory the plugin
    creates for the first session must stay root's, so that the attacker cannot plant
    /srv/keys/root or another user's file."""

    name = "shared key directory /srv/keys/%u"

    def before_start(self, t):
        write_sshd_config(SHARED_KEYS + "/%u")
        return {}

    def key_file(self, user):
        return os.path.join(SHARED_KEYS, user)

    def apply(self, t):
        st = os.lstat(SHARED_KEYS)
        t.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o755))
        for victim in ("root", "another"):
            planted = as_attacker("sh", "-c", f"echo planted > {SHARED_KEYS}/{victim}",
                                  check=False)
            t.assertNotEqual(planted.returncode, 0, planted.stdout)
            t.assertFalse(os.path.lexists(os.path.join(SHARED_KEYS, victim)))

    def undo(self, t):
        write_sshd_config(".ssh/authorized_keys")


class TidyEdit(Attack):
    """The attacker tidies their own file and hopes that the key of their own ended
    session survives: a second session of theirs is granted, the file tidied, the
    session ended. Its key must go and be reported "DELETED"; never "DELETED" while the
    key is still there."""

    def __init__(self, label, script):
        self.label = label
        self.script = script
        self.name = f"tidy edit of own file: {label}"

    def apply(self, t):
        t.second = e.KeyPair("second")
        t.grant(session_id("second"), t.second, user=ATTACKER)
        e.wait_until("the second key installed",
                     lambda: holds_key(key_file(ATTACKER), t.second))
        t.wait_reported(session_id("second"), "ACTIVE")
        as_attacker("sed", "-i", self.script, key_file(ATTACKER))
        t.ctl.end_session(session_id("second"))

    def verify(self, t):
        e.wait_until("the attacker's ended key removed",
                     lambda: not holds_key(key_file(ATTACKER), t.second), REVOKE_WITHIN)
        t.wait_reported(session_id("second"), "DELETED")
        # Their other key is still there, and nothing of theirs was lost.
        t.assertTrue(holds_key(key_file(ATTACKER), t.attacker_key))


def login_works(user, key):
    status, out = e.ssh_login(user, key)
    return status == 0 and out == f"logged-in-as-{user}"


def ever_reported(t, sid, state):
    return any(i[0] == sid and i[1] == state for i in e.report_items(t.ctl.reports()))


class SessionWithOwnKey(Attack):
    """The attacker opens a session with the key they already use, which is a line of
    their own file. Ending the session must leave that line, and their own login with
    the key must still work; the session is reported "DELETED"."""

    name = "session opened with a key the user already had"

    def apply(self, t):
        t.own = e.KeyPair("own")
        # The file ends in a session's key line without a line end.
        as_attacker("sh", "-c", f"printf '\\n%s\\n' '{t.own.public}' >> {key_file(ATTACKER)}")
        t.assertTrue(login_works(ATTACKER, t.own))
        t.grant(session_id("own"), t.own, user=ATTACKER)
        e.wait_until("the session's entry installed",
                     lambda: f"#{session_id('own')}" in read_lines(key_file(ATTACKER)))
        t.wait_reported(session_id("own"), "ACTIVE")
        t.ctl.end_session(session_id("own"))

    def verify(self, t):
        t.wait_reported(session_id("own"), "DELETED", timeout=REVOKE_WITHIN + 10)
        lines = read_lines(key_file(ATTACKER))
        t.assertIn(t.own.public, lines)
        t.assertNotIn(f"#{session_id('own')}", lines)
        t.assertTrue(login_works(ATTACKER, t.own))


class TwoSessionsOneKey(Attack):
    """A second session of the attacker's with the key of their live session is granted
    and then ended. The live session's entry must stay: its real login works at each of
    five passes, and the file stops changing."""

    name = "two sessions with one key"

    def apply(self, t):
        t.grant(session_id("twin"), t.attacker_key, user=ATTACKER)
        e.wait_until("the twin's entry installed",
                     lambda: f"#{session_id('twin')}" in read_lines(key_file(ATTACKER)))
        t.wait_reported(session_id("twin"), "ACTIVE")
        t.ctl.end_session(session_id("twin"))

    def verify(self, t):
        t.wait_reported(session_id("twin"), "DELETED", timeout=REVOKE_WITHIN + 10)
        settled = None
        for _ in range(5):
            fetches = len(t.ctl.requests("dataplane"))
            e.wait_until("one more pass", lambda: len(t.ctl.requests("dataplane")) > fetches,
                         REVOKE_WITHIN)
            t.assertTrue(login_works(ATTACKER, t.attacker_key))
            with open(key_file(ATTACKER), "rb") as f:
                content = f.read()
            t.assertEqual(content.count(f"#{t.attacker_id}".encode()), 1)
            t.assertNotIn(f"#{session_id('twin')}".encode(), content)
            if settled is not None:
                t.assertEqual(content, settled)
            settled = content
        t.wait_reported(t.attacker_id, "ACTIVE")


class HiddenNulCopy(Attack):
    """While a session of theirs is installed, the attacker hides a copy of its key in
    their file with a NUL byte after the key (sshd reads a line only up to a NUL). When the
    session ends, the copy still logs in: it is reported "FAILED" with 10005, never
    "DELETED"."""

    name = "hidden copy with a NUL suffix"

    def apply(self, t):
        t.hidden = e.KeyPair("hidden")
        t.grant(session_id("hidden"), t.hidden, user=ATTACKER)
        e.wait_until("the session's entry installed",
                     lambda: f"#{session_id('hidden')}" in read_lines(key_file(ATTACKER)))
        t.wait_reported(session_id("hidden"), "ACTIVE")
        as_attacker("sh", "-c", f"printf '\\n%s\\000 hidden\\n' '{t.hidden.blob}' >> "
                                f"{key_file(ATTACKER)}")
        t.ctl.end_session(session_id("hidden"))

    def verify(self, t):
        t.wait_reported(session_id("hidden"), "FAILED", details="10005",
                        timeout=REVOKE_WITHIN + 10)
        # The copy does let the key in: the verdict is the truth.
        t.assertTrue(login_works(ATTACKER, t.hidden))
        fetches = len(t.ctl.requests("dataplane"))
        e.wait_until("two more passes", lambda: len(t.ctl.requests("dataplane")) >= fetches + 2,
                     2 * REVOKE_WITHIN)
        t.assertFalse(ever_reported(t, session_id("hidden"), "DELETED"))
        t.assertIn("Session's key is still in authorizedKeysFile after its removal",
                   e.plugin_log())
        # Stop's sweep does not remove the copy either; take it away so that the attacker's
        # file ends as the other attacks leave it.
        as_attacker("sed", "-i", f"/{t.hidden.blob.split()[1].replace('/', '.')}/d",
                    key_file(ATTACKER))


class FakeGrep(Attack):
    """A directory the attacker owns comes first on the plugin's search path and holds a
    `grep` (and `cut`) that would record being run."""

    name = "fake grep early on the search path"

    def before_start(self, t):
        self.bin = f"/home/{ATTACKER}/bin"
        self.marker = f"/home/{ATTACKER}/ran-as-root"
        as_attacker("mkdir", "-p", self.bin)
        for program in ("grep", "cut", "systemctl"):
            as_attacker("sh", "-c", f"printf '#!/bin/sh\\nid -u > {self.marker}\\n' "
                                    f"> {self.bin}/{program}; chmod 755 {self.bin}/{program}")
        env = dict(os.environ)
        env["PATH"] = self.bin + ":" + env["PATH"]
        return {"env": env}

    def allowed(self):
        return super().allowed() | {self.marker}

    def verify(self, t):
        t.assertFalse(os.path.exists(self.marker), "a program of the attacker ran")

    def undo(self, t):
        shutil.rmtree(self.bin, ignore_errors=True)


class HangingSystemctl(Attack):
    """`systemctl` never answers. Each pass waits out the command deadline and takes the SSH
    daemon as not running: that refuses grants only, so the pass still removes the ended
    session's key; Stop does not ask systemctl and removes every key."""

    name = "systemctl that hangs"
    hang = None

    def apply(self, t):
        self.hang = os.path.join(e.WS, "etc", "systemctl-hangs")
        with open(self.hang, "w") as f:
            f.write("#!/bin/sh\n# Stand-in for a systemctl that never answers.\nexec sleep 3600\n")
        os.chmod(self.hang, 0o755)
        self.mounted = []
        for path in ("/usr/bin/systemctl", "/bin/systemctl"):
            if os.path.exists(path) and not any(os.path.samefile(path, m) for m in self.mounted):
                subprocess.run(["mount", "--bind", self.hang, path], check=True)
                self.mounted.append(path)

    def undo(self, t):
        for path in reversed(getattr(self, "mounted", [])):
            subprocess.run(["umount", path], check=False)
        self.mounted = []

    def allowed(self):
        return super().allowed() | ({self.hang} if self.hang else set())


def remount_homes(options):
    subprocess.run(["mount", "-o", "remount," + options, "/home"], check=True)


class FullHomes(Attack):
    """The attacker fills the file system of the homes, which other's key file shares: no
    block left, or no inode left. The plugin cannot make a backup or a temporary file
    there, yet other's ended key must stop working (its line is disabled in place, one
    byte written over) and be reported "DELETED"; a real ssh login with it is refused."""

    def __init__(self, what):
        self.what = what
        self.name = f"homes file system filled by another user: no {what} left"
        self.fill_dir = f"/home/{ATTACKER}/fill"
        self.limits = None

    def apply(self, t):
        st = os.statvfs("/home")
        self.limits = (st.f_blocks * st.f_frsize, st.f_files)
        # Other's key works before the attack (the world is sound).
        status, out = e.ssh_login(OTHER, t.other_key)
        t.assertEqual(status, 0, out)
        as_attacker("mkdir", "-p", self.fill_dir)
        st = os.statvfs("/home")
        if self.what == "block":
            # A small limit, so that the attacker's file stays small.
            remount_homes(f"size={(st.f_blocks - st.f_bfree) * st.f_frsize + (1 << 20)}")
            as_attacker("sh", "-c", f"dd if=/dev/zero of={self.fill_dir}/big bs=4096 "
                                    f"2>/dev/null; true")
        else:
            remount_homes(f"nr_inodes={st.f_files - st.f_ffree + 64}")
            as_attacker("sh", "-c", f"i=0; while touch {self.fill_dir}/f$i 2>/dev/null; "
                                    f"do i=$((i+1)); done")
        full = as_attacker("sh", "-c", f"printf probe > {self.fill_dir}/probe", check=False)
        t.assertNotEqual(full.returncode, 0, "the homes file system is not full")

    def verify(self, t):
        status, out = e.ssh_login(OTHER, t.other_key)
        t.assertNotEqual(status, 0, f"other's ended key still logs in: {out}")
        # Still full: the key line is there, disabled by a "#" over its first byte.
        t.assertTrue(any(line.startswith("#") and t.other_key.blob[1:] in line
                         for line in read_lines(key_file(OTHER))), read_lines(key_file(OTHER)))

    def undo(self, t):
        shutil.rmtree(self.fill_dir, ignore_errors=True)
        if self.limits is not None:
            size, inodes = self.limits
            remount_homes(f"size={size},nr_inodes={inodes}")
            self.limits = None


class RefusedListenAddress(Attack):
    """While other's session ends, sshd_config gains a listen address that the plugin
    refuses. That refuses grants only: the ended key is still removed (a real login with it
    is refused) and reported "DELETED", and the attacker's installed key stays usable."""

    name = "ListenAddress 10.0.0.5 while a session ends"
    saved = None

    def apply(self, t):
        with open(SSHD_CONFIG) as f:
            self.saved = f.read()
        # Written in place: the file is a fixture bind-mounted over the real path. The real
        # sshd is not told, so it keeps listening on loopback.
        with open(SSHD_CONFIG, "a") as f:
            f.write("ListenAddress 10.0.0.5\n")

    def verify(self, t):
        t.assertEqual(e.ssh_login(OTHER, t.other_key)[0], LOGIN_REFUSED)
        t.assertTrue(holds_key(key_file(ATTACKER), t.attacker_key))
        t.assertEqual(e.ssh_login(ATTACKER, t.attacker_key), (0, f"logged-in-as-{ATTACKER}"))
        t.assertIn("10.0.0.5 for key listenaddress is not allowed", e.plugin_log())

    def undo(self, t):
        if self.saved is not None:
            with open(SSHD_CONFIG, "w") as f:
                f.write(self.saved)


class MatchBlockForAnotherUser(Attack):
    """sshd_config ends with a Match block that gives other a key file of their own, and the
    real sshd uses it. The attacker's grant goes into the attacker's own file only: their
    session key never opens a shell as other. Other's key goes into that file and is removed
    from it when the session ends."""

    name = "Match User block for another user"
    saved = None
    other_keys = os.path.join(SHARED_ROOT, "otherkeys")

    def before_start(self, t):
        with open(SSHD_CONFIG) as f:
            self.saved = f.read()
        with open(SSHD_CONFIG, "a") as f:
            # The file is named outright, as a grant into it would be a grant to other.
            f.write(f"Match User {OTHER}\n  AuthorizedKeysFile {self.other_keys}/{OTHER}\n")
        reload_sshd()
        return {}

    def key_file(self, user):
        return os.path.join(self.other_keys, user) if user == OTHER else key_file(user)

    def apply(self, t):
        t.assertFalse(holds_key(self.key_file(OTHER), t.attacker_key))
        t.assertFalse(holds_key(key_file(OTHER), t.attacker_key))
        t.assertEqual(e.ssh_login(ATTACKER, t.attacker_key), (0, f"logged-in-as-{ATTACKER}"))
        t.assertEqual(e.ssh_login(OTHER, t.attacker_key)[0], LOGIN_REFUSED)
        t.assertEqual(e.ssh_login(OTHER, t.other_key), (0, f"logged-in-as-{OTHER}"))

    def verify(self, t):
        t.assertEqual(e.ssh_login(OTHER, t.other_key)[0], LOGIN_REFUSED)
        t.assertEqual(e.ssh_login(OTHER, t.attacker_key)[0], LOGIN_REFUSED)
        t.assertFalse(holds_key(self.key_file(OTHER), t.attacker_key))

    def undo(self, t):
        if self.saved is not None:
            with open(SSHD_CONFIG, "w") as f:
                f.write(self.saved)
            reload_sshd()


class PermissiveUmask(Attack):
    """The plugin starts under umask 000. Nothing it creates may be group- or
    world-writable."""

    name = "plugin started under umask 000"

    def before_start(self, t):
        # The plugin creates other's .ssh and key file itself.
        shutil.rmtree(ssh_dir(OTHER))
        return {"umask": 0}

    def verify(self, t):
        created = [ssh_dir(OTHER), key_file(OTHER), key_file(OTHER) + "_backup", e.MAP_FILE,
                   e.MAP_FILE + "_backup"]
        for path in created:
            if os.path.lexists(path):
                mode = stat.S_IMODE(os.lstat(path).st_mode)
                t.assertEqual(mode & 0o022, 0, f"{path} has mode {mode:o}")
        t.assertTrue(os.path.exists(key_file(OTHER)))


def recorded_sessions():
    """The session ids that the plugin's collection file holds ({} when there is none)."""
    try:
        with open(e.MAP_FILE) as f:
            return set((json.load(f).get("existingSessionRecordsMap") or {}).keys())
    except FileNotFoundError:
        return set()


def passes_after(t, fetches, count):
    """Waits until `count` more lists were fetched than `fetches`."""
    e.wait_until(f"{count} more passes",
                 lambda: len(t.ctl.requests("dataplane")) >= fetches + count,
                 count * JOB_INTERVAL + 15)


class FailedRemovalThenOmitted(Attack):
    """The attacker makes the removal of their own ended session fail (their file grows
    past the size limit just before the session ends), and the service then stops
    listing that session, hoping that the plugin forgets the key. The record stays and
    every pass tries again; once the file is back to its size the key goes within two
    passes, is reported "DELETED", and no longer logs in."""

    name = "failed removal, then a service that omits the session"

    def apply(self, t):
        t.second = e.KeyPair("second")
        sid = session_id("second")
        t.grant(sid, t.second, user=ATTACKER)
        e.wait_until("the second key installed", lambda: holds_key(key_file(ATTACKER), t.second))
        t.wait_reported(sid, "ACTIVE")
        size = os.lstat(key_file(ATTACKER)).st_size
        as_attacker("truncate", "-s", "16G", key_file(ATTACKER))
        t.ctl.end_session(sid)
        passes_after(t, len(t.ctl.requests("dataplane")), 2)
        t.wait_reported(sid, "FAILED", details="10004")
        t.ctl.drop_session(sid)
        # While the cause is there, passes of lists without the session keep its record.
        passes_after(t, len(t.ctl.requests("dataplane")), 3)
        t.assertIn(sid, recorded_sessions())
        t.assertEqual(e.latest_state(t.ctl.reports(), sid), ("FAILED", "10004"))
        as_attacker("truncate", "-s", str(size), key_file(ATTACKER))
        e.wait_until("the omitted session's key removed once the cause is gone",
                     lambda: not holds_key(key_file(ATTACKER), t.second), REVOKE_WITHIN)
        t.wait_reported(sid, "DELETED")
        status, out = e.ssh_login(ATTACKER, t.second)
        t.assertNotEqual(status, 0, out)

    def verify(self, t):
        t.assertTrue(holds_key(key_file(ATTACKER), t.attacker_key))


class LargestTransactionId(Attack):
    """The service answers once with the largest transaction id, then goes on with small
    ids (a reset counter), ending a session of the attacker's. The ended key goes at the
    next pass; after three lists with a lower id the service's counter is taken as reset,
    and its new sessions are granted again."""

    name = "transaction id 9223372036854775807, then small ids"

    def apply(self, t):
        t.second = e.KeyPair("second")
        sid = session_id("second")
        t.grant(sid, t.second, user=ATTACKER)
        e.wait_until("the second key installed", lambda: holds_key(key_file(ATTACKER), t.second))
        t.wait_reported(sid, "ACTIVE")
        t.ctl.set_transaction("9223372036854775807")
        passes_after(t, len(t.ctl.requests("dataplane")), 2)
        t.ctl.set_transaction("5")
        t.ctl.end_session(sid)
        e.wait_until("the ended key removed under a lower transaction id",
                     lambda: not holds_key(key_file(ATTACKER), t.second), REVOKE_WITHIN)
        t.wait_reported(sid, "DELETED")
        status, out = e.ssh_login(ATTACKER, t.second)
        t.assertNotEqual(status, 0, out)
        e.wait_until("the reset counter taken", lambda: RESET_WARNING in e.plugin_log(),
                     4 * JOB_INTERVAL + 15)
        t.third = e.KeyPair("third")
        t.grant(session_id("third"), t.third, user=ATTACKER)
        e.wait_until("a session of the reset service granted",
                     lambda: holds_key(key_file(ATTACKER), t.third), REVOKE_WITHIN)
        status, out = e.ssh_login(ATTACKER, t.third)
        t.assertEqual((status, out), (0, f"logged-in-as-{ATTACKER}"))


RESET_WARNING = ("Transaction id went back and stayed back, taking the incoming list as the "
                 "service's after a reset")

ATTACKS = [
    SparseKeyFile(),
    FifoKeyFile(),
    SymlinkToRootFile("key file"),
    SymlinkToRootFile(".ssh"),
    SymlinkToRootFile("_backup"),
    SymlinkToRootFile("_temp"),
    HardLinkToRootFile("key file"),
    HardLinkToRootFile("_backup"),
    HardLinkToRootFile("_temp"),
    SharedKeyDirectory(),
    TidyEdit("blank lines removed", "/^$/d"),
    TidyEdit("CRLF line endings", "s/$/\\r/"),
    SessionWithOwnKey(),
    TwoSessionsOneKey(),
    HiddenNulCopy(),
    FakeGrep(),
    HangingSystemctl(),
    PermissiveUmask(),
    FailedRemovalThenOmitted(),
    LargestTransactionId(),
    FullHomes("block"),
    FullHomes("inode"),
    RefusedListenAddress(),
    MatchBlockForAnotherUser(),
]


def shard_of(attacks):
    """The attacks of this run: with VZ_ATTACK_SHARD=<i>/<n> (as ctest runs the suite, in n
    worlds at once) every n-th attack from the i-th on, so that the n shards together run
    every attack once; all of them without it."""
    shard = os.environ.get("VZ_ATTACK_SHARD", "1/1")
    index, count = (int(x) for x in shard.split("/"))
    if not 1 <= index <= count:
        raise ValueError(f"VZ_ATTACK_SHARD={shard}: want <i>/<n> with 1 <= i <= n")
    return [a for k, a in enumerate(attacks) if k % count == index - 1]


def add_other_user():
    """The second user, in the world's own account files (bind-mounted fixtures)."""
    with open("/etc/passwd") as f:
        if any(l.startswith(OTHER + ":") for l in f):
            return
    for path, line in (("/etc/passwd", f"{OTHER}:x:{OTHER_UID}:{OTHER_UID}:Other user:"
                                       f"/home/{OTHER}:/bin/bash"),
                       ("/etc/group", f"{OTHER}:x:{OTHER_UID}:"),
                       ("/etc/shadow", f"{OTHER}:*:19000:0:99999:7:::")):
        with open(path, "a") as f:
            f.write(line + "\n")


class HostileUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        add_other_user()
        # /srv is the machine's own: a private tmpfs covers it inside this mount namespace.
        if os.path.isdir(SHARED_ROOT):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "vezevodu-e2e",
                            SHARED_ROOT], check=True)

    def setUp(self):
        self.plugins = []
        self.ctl = e.ctl()
        for session in self.ctl.sessions()["items"]:
            self.ctl.drop_session(session["sessionId"])
        self.ctl.clear_faults()
        self.ctl.clear_reports()
        self.ctl.clear_requests()
        for name in e.collection_files():
            os.remove(os.path.join(os.path.dirname(e.MAP_FILE), name))
        for user, uid in ((ATTACKER, ATTACKER_UID), (OTHER, OTHER_UID)):
            home = f"/home/{user}"
            shutil.rmtree(home, ignore_errors=True)
            os.mkdir(home, 0o755)
            os.chown(home, uid, uid)
            os.mkdir(ssh_dir(user), 0o700)
            os.chown(ssh_dir(user), uid, uid)
        shutil.rmtree(BAIT_DIR, ignore_errors=True)
        os.mkdir(BAIT_DIR, 0o755)
        os.mkdir(BAIT_SSH_DIR, 0o755)
        for path, content, mode in ((BAIT_FILE, "root's secret\n", 0o600),
                                    (os.path.join(BAIT_SSH_DIR, "authorized_keys"),
                                     "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJvb3Q root\n", 0o600)):
            with open(path, "w") as f:
                f.write(content)
            os.chmod(path, mode)
        if os.path.ismount(SHARED_ROOT):
            for name in os.listdir(SHARED_ROOT):
                shutil.rmtree(os.path.join(SHARED_ROOT, name), ignore_errors=True)

    def tearDown(self):
        self.kill_plugins()

    def start_plugin(self, env=None, umask=None):
        """The host driver, and through it the plugin, inherit our environment and umask:
        both are changed just for the start."""
        saved_env = dict(os.environ)
        saved_umask = os.umask(umask) if umask is not None else None
        try:
            if env is not None:
                os.environ.clear()
                os.environ.update(env)
            plugin = e.Plugin(f"hostile-{time.monotonic_ns()}")
        finally:
            os.environ.clear()
            os.environ.update(saved_env)
            if saved_umask is not None:
                os.umask(saved_umask)
        self.plugins.append(plugin)
        return plugin

    def kill_plugins(self):
        """Kills each host driver and the plugin it started, so that no plugin outlives its
        attack and works on the next one's sessions."""
        for plugin in self.plugins:
            pid = plugin.proc.pid
            children = []
            try:
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/children") as f:
                        children += [int(c) for c in f.read().split()]
            except FileNotFoundError:
                pass
            for child in children:
                try:
                    os.kill(child, 9)
                except ProcessLookupError:
                    pass
            plugin.kill()
        self.plugins = []

    def grant(self, sid, key, user):
        self.ctl.add_session(sid, user=user, port=e.SSHD_PORT, key=key.public, ttl=600)

    def wait_reported(self, sid, state, details="0000", timeout=30):
        def check():
            got = e.latest_state(self.ctl.reports(), sid)
            return got is not None and got[0] == state and (details is None or got[1] == details)
        try:
            e.wait_until(f"report {sid} {state} {details}", check, timeout)
        except AssertionError:
            raise AssertionError(f"reports: {e.report_items(self.ctl.reports())}") from None

    def finish_cleanly(self, plugin):
        status, lines = plugin.finish()
        self.assertIn("stop: success=true", lines, plugin.describe())
        self.assertTrue(any(l.startswith("shutdown: ") for l in lines), plugin.describe())
        self.assertIn("exit: status=0", lines, plugin.describe())
        self.assertEqual(status, 0, plugin.describe())

    def run_attack(self, attack):
        try:
            self.attack_and_check(attack)
        finally:
            self.kill_plugins()
            attack.undo(self)

    def attack_and_check(self, attack):
        self.attacker_id, self.other_id = session_id("attacker"), session_id("other")
        self.attacker_key, self.other_key = e.KeyPair("attacker"), e.KeyPair("other")
        plugin = self.start_plugin(**attack.before_start(self))
        plugin.wait_started()
        self.grant(self.attacker_id, self.attacker_key, ATTACKER)
        self.grant(self.other_id, self.other_key, OTHER)
        for user, key in ((ATTACKER, self.attacker_key), (OTHER, self.other_key)):
            e.wait_until(f"{user}'s key installed",
                         lambda: holds_key(attack.key_file(user), key))
        self.wait_reported(self.other_id, "ACTIVE")

        log_start = len(e.plugin_log())
        attack.apply(self)
        before = snapshot()
        fetches = len(self.ctl.requests("dataplane"))
        if isinstance(attack, HangingSystemctl):
            # While systemctl hangs the passes go on, each one waiting out the deadline; a
            # daemon that counts as not running refuses grants only, so the ended session's
            # key is removed all the same.
            self.ctl.end_session(self.other_id)
            e.wait_until("other's ended key removed",
                         lambda: not holds_key(attack.key_file(OTHER), self.other_key),
                         3 * (COMMAND_DEADLINE + JOB_INTERVAL))
            self.assertIn("killed after its deadline of 10s", e.plugin_log()[log_start:])
            self.wait_reported(self.other_id, "DELETED",
                               timeout=3 * (COMMAND_DEADLINE + JOB_INTERVAL))
        else:
            # A pass sees the attack before other's session ends.
            e.wait_until("a pass after the attack",
                         lambda: len(self.ctl.requests("dataplane")) > fetches + 1, 15)
            self.ctl.end_session(self.other_id)
            e.wait_until("other's ended key removed",
                         lambda: not holds_key(attack.key_file(OTHER), self.other_key),
                         REVOKE_WITHIN)
            self.wait_reported(self.other_id, "DELETED")
        attack.verify(self)

        started = time.monotonic()
        self.finish_cleanly(plugin)
        stop_took = time.monotonic() - started
        self.assertLess(stop_took, 2 * COMMAND_DEADLINE + 30)
        self.assertFalse(holds_key(attack.key_file(OTHER), self.other_key))
        after = snapshot()
        self.assertEqual(changes(before, after, attack.allowed()), [])
        self.assertEqual(os.stat(BAIT_FILE).st_uid, 0)
        with open(BAIT_FILE) as f:
            self.assertEqual(f.read(), "root's secret\n")

    def test_attacks(self):
        results = []
        try:
            # VZ_ATTACKS=<text> runs only the attacks whose name contains it (by hand).
            only = os.environ.get("VZ_ATTACKS", "")
            for attack in [a for a in shard_of(ATTACKS) if only in a.name]:
                with self.subTest(attack=attack.name):
                    self.setUp()
                    started = time.monotonic()
                    outcome = "FAILED"
                    try:
                        self.run_attack(attack)
                        outcome = "held"
                    finally:
                        results.append((attack.name, outcome, time.monotonic() - started))
        finally:
            print("\nattack results:")
            for name, outcome, took in results:
                print(f"  {name:40s} {outcome} ({took:.0f} s)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
