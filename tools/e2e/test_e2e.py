"""The whole system end to end: the real plugin driven by the real host driver, the
simulated cloud and a real sshd, inside the private world of tools/e2e/world.sh (run this
file through it; ctest does). The plugin runs with a 2 s job interval, a 1 s stop sleep,
a control-plane cadence of 5 iterations and the clean-up after 3 failed fetches."""

import json
import os
import re
import time
import unittest

import e2elib as e

LOGIN_REFUSED = 255  # ssh's status when authentication fails
CADENCE = 5
DP_FAILURES_BEFORE_CLEANUP = 3
CLOCK_WARNING = "Host clock differs from the session service's clock"
ADD_LINE = "Public Key for session added to authorizedKeysFile"


class EndToEnd(unittest.TestCase):
    def setUp(self):
        # Called again between subtests: a plugin left by a failed subtest goes first.
        for plugin in getattr(self, "plugins", []):
            plugin.kill()
        self.plugins = []
        self.ctl = e.ctl()
        for session in self.ctl.sessions()["items"]:
            self.ctl.drop_session(session["sessionId"])
        self.ctl.clear_faults()
        self.ctl.clear_reports()
        self.ctl.clear_requests()
        self.ctl.set_date_offset(0)
        for user in ("demo", "denied"):
            try:
                os.remove(e.authorized_keys_path(user))
            except FileNotFoundError:
                pass
        for name in e.collection_files():
            os.remove(os.path.join(os.path.dirname(e.MAP_FILE), name))

    def tearDown(self):
        for plugin in self.plugins:
            plugin.kill()

    def start(self, name, **kwargs):
        plugin = e.Plugin(f"{self._testMethodName}-{name}", **kwargs)
        self.plugins.append(plugin)
        plugin.wait_started()
        return plugin

    def grant(self, session_id, key, user="demo", port=e.SSHD_PORT, **kwargs):
        self.ctl.add_session(session_id, user=user, port=port, key=key.public, ttl=600,
                             **kwargs)

    def wait_reported(self, session_id, state, details="0000", timeout=30):
        def check():
            return e.latest_state(self.ctl.reports(), session_id) == (state, details)
        try:
            e.wait_until(f"report {session_id} {state} {details}", check, timeout)
        except AssertionError:
            raise AssertionError(f"reports: {e.report_items(self.ctl.reports())}") from None

    def finish_cleanly(self, plugin):
        status, lines = plugin.finish()
        self.assertIn("stop: success=true", lines, plugin.describe())
        # The Shutdown reply may be cut off by the server closing its connections; what
        # counts is the exit status and the socket being gone.
        self.assertTrue(any(l.startswith("shutdown: ") for l in lines), plugin.describe())
        self.assertIn("exit: status=0", lines, plugin.describe())
        self.assertTrue(any(l.startswith("socket after exit: ") and l.endswith(" missing")
                            for l in lines), plugin.describe())
        self.assertEqual(status, 0, plugin.describe())

    # ---- grant, login, end, refused; Stop; Shutdown ----------------------------------------

    def test_grant_login_end_refused_stop_and_shutdown(self):
        for mtls in (False, True):
            with self.subTest(mtls=mtls):
                self.setUp()
                key, kept = e.KeyPair("grant"), e.KeyPair("kept")
                plugin = self.start(f"mtls-{mtls}", mtls=mtls)
                self.grant("S-grant", key)
                self.grant("S-kept", kept)
                e.wait_until("both keys installed",
                             lambda: e.has_key("demo", key) and e.has_key("demo", kept))
                self.assertEqual(e.ssh_login("demo", key), (0, "logged-in-as-demo"))
                self.wait_reported("S-grant", "ACTIVE")

                self.ctl.end_session("S-grant")
                e.wait_until("the ended session's key removed",
                             lambda: not e.has_key("demo", key))
                status, output = e.ssh_login("demo", key)
                self.assertEqual(status, LOGIN_REFUSED, output)
                self.assertIn("Permission denied", output)
                self.wait_reported("S-grant", "DELETED")
                self.assertEqual(e.ssh_login("demo", kept), (0, "logged-in-as-demo"))
                self.assertNotEqual(e.collection_files(), [])

                # Stop removes every key it installed and the collection files; Shutdown
                # ends the plugin with status 0.
                self.finish_cleanly(plugin)
                self.assertFalse(e.has_key("demo", kept), e.authorized_keys("demo"))
                self.assertEqual(e.collection_files(), [])
                self.assertEqual(e.ssh_login("demo", kept)[0], LOGIN_REFUSED)

    # ---- a login traced to its session ------------------------------------------------------

    def test_the_add_line_names_the_fingerprint_that_sshd_logs_for_the_login(self):
        key = e.KeyPair("traced")
        self.grant("xrid1.traced", key)
        plugin = self.start("traced")
        e.wait_until("the key installed", lambda: e.has_key("demo", key))
        self.assertEqual(e.ssh_login("demo", key), (0, "logged-in-as-demo"))
        added = [line for line in e.plugin_log().splitlines()
                 if ADD_LINE in line and "sessionId=xrid1.traced " in line]
        self.assertEqual(len(added), 1, added)
        fields = dict(re.findall(r"(\w+)=(\S+)", added[0]))
        self.assertEqual(fields.get("username"), "demo", added[0])
        self.assertEqual(fields.get("keyType"), "ED25519", added[0])
        self.assertTrue(fields.get("authorizedKeysFile", "").endswith("authorized_keys"), added[0])
        accepted = []

        def login_logged():
            with open(os.environ["VZ_SSHD_LOG"]) as f:
                accepted[:] = re.findall(
                    r"Accepted publickey for demo from \S+ port \d+ ssh2: ED25519 (SHA256:\S+)",
                    f.read())
            return bool(accepted)
        e.wait_until("sshd's line of the login", login_logged, 10)
        self.assertIn(fields.get("fingerprint"), accepted, (added[0], accepted))
        self.finish_cleanly(plugin)

    # ---- sessions the host cannot honour ---------------------------------------------------

    def test_wrong_port_denied_user_and_unknown_user_are_reported_failed(self):
        cases = [  # session, user, port, reported code
            ("S-port", "demo", 8022, "8001"),
            ("S-denied", "denied", e.SSHD_PORT, "9003"),
            ("S-unknown", "ghost", e.SSHD_PORT, "9001"),
        ]
        keys = {sid: e.KeyPair(sid) for sid, _, _, _ in cases}
        good = e.KeyPair("good")
        self.start("failures")
        for sid, user, port, _ in cases:
            self.grant(sid, keys[sid], user=user, port=port)
        self.grant("S-good", good)
        for sid, _, _, code in cases:
            with self.subTest(session=sid):
                self.wait_reported(sid, "FAILED", code)
        self.wait_reported("S-good", "ACTIVE")
        for user in ("demo", "denied"):
            for sid, _, _, _ in cases:
                self.assertFalse(e.has_key(user, keys[sid]), (user, sid))
        status, output = e.ssh_login("denied", keys["S-denied"])
        self.assertEqual(status, LOGIN_REFUSED, output)

    # ---- reports: at the cadence, and at once on a change ------------------------------------

    def test_reports_at_cadence_and_at_once_on_change(self):
        key = e.KeyPair("cadence")
        self.grant("S-cadence", key)
        self.start("cadence")
        self.wait_reported("S-cadence", "ACTIVE")

        # Nothing changes: a report every CADENCE fetches.
        e.wait_until("two more reports", lambda: len(self.ctl.reports()) >= 3, 45)
        first = self.ctl.reports()
        a, b = first[1]["seq"], first[2]["seq"]
        fetches = [r for r in self.ctl.requests("dataplane") if a < r["seq"] < b]
        self.assertEqual(len(fetches), CADENCE, fetches)

        # A change is reported by the iteration that makes it.
        before = len(self.ctl.reports())
        self.ctl.end_session("S-cadence")
        ended = self.ctl.requests("dataplane")[-1]["seq"]
        self.wait_reported("S-cadence", "DELETED")
        report = next(r for r in self.ctl.reports()[before:]
                      if ("S-cadence", "DELETED", "0000") in e.report_items([r]))
        fetches = [r for r in self.ctl.requests("dataplane") if ended < r["seq"] < report["seq"]]
        # The fetch that saw the change (one more when a fetch was in flight at the change).
        self.assertLessEqual(len(fetches), 2, fetches)

    # ---- expiry ------------------------------------------------------------------------------

    def test_session_expired_by_time_loses_its_key(self):
        key = e.KeyPair("expiry")
        now_ms = int(time.time() * 1000)
        self.ctl.add_session("S-expiry", user="demo", port=e.SSHD_PORT, key=key.public,
                             created_ms=now_ms, expire_ms=now_ms + 5000)
        self.start("expiry")
        e.wait_until("the key installed", lambda: e.has_key("demo", key), 10)
        self.assertEqual(e.ssh_login("demo", key), (0, "logged-in-as-demo"))
        e.wait_until("the expired key removed", lambda: not e.has_key("demo", key), 30)
        self.assertEqual(e.ssh_login("demo", key)[0], LOGIN_REFUSED)

    def test_access_ends_at_the_deadline_not_at_the_next_pass(self):
        # A pass a minute, as on a real host: the key must still go at the session's end.
        key = e.KeyPair("deadline")
        now_ms = int(time.time() * 1000)
        self.ctl.add_session("xrid1.deadline", user="demo", port=e.SSHD_PORT, key=key.public,
                             created_ms=now_ms, ttl=22)
        expiry = now_ms // 1000 + 22
        plugin = self.start("deadline", config=e.config_with(jobInterval="60s"), timeout=240)
        e.wait_until("the key installed", lambda: e.has_key("demo", key), 15)
        granted = time.time()
        self.assertGreaterEqual(expiry - granted, 15, "granted too late to measure the deadline")
        time.sleep(max(0.0, expiry - 3 - time.time()))
        self.assertEqual(e.ssh_login("demo", key), (0, "logged-in-as-demo"))
        time.sleep(max(0.0, expiry + 2 - time.time()))
        self.assertFalse(e.has_key("demo", key), e.authorized_keys("demo"))
        status, output = e.ssh_login("demo", key)
        self.assertEqual(status, LOGIN_REFUSED, output)
        # No pass ran in between: the first fetch alone, the removal was the deadline's.
        self.assertEqual(len(self.ctl.requests("dataplane")), 1, self.ctl.requests("dataplane"))
        # The next pass, a minute after the first, reports the end.
        self.wait_reported("xrid1.deadline", "DELETED", timeout=75)
        self.finish_cleanly(plugin)

    def test_service_clock_ahead_ends_sessions_by_its_time(self):
        between, lasting = e.KeyPair("between"), e.KeyPair("lasting")
        now_ms = int(time.time() * 1000)
        # Ends in two minutes by this host's clock, already over by the service's once it
        # runs five minutes ahead.
        self.ctl.add_session("xrid1.clock.between", user="demo", port=e.SSHD_PORT,
                             key=between.public, created_ms=now_ms, ttl=120)
        self.grant("xrid1.clock.lasting", lasting)
        log_start = len(e.plugin_log())
        plugin = self.start("clock")
        e.wait_until("both keys installed",
                     lambda: e.has_key("demo", between) and e.has_key("demo", lasting))
        self.assertEqual(e.ssh_login("demo", between), (0, "logged-in-as-demo"))

        self.ctl.set_date_offset(300)
        e.wait_until("the key of the session over by the service's time removed",
                     lambda: not e.has_key("demo", between), 15)
        self.assertEqual(e.ssh_login("demo", between)[0], LOGIN_REFUSED)
        self.assertTrue(e.has_key("demo", lasting))
        self.wait_reported("xrid1.clock.between", "DELETED")
        # Several more passes: the warning is given once (at most once an hour).
        fetches = len(self.ctl.requests("dataplane"))
        e.wait_until("three more passes",
                     lambda: len(self.ctl.requests("dataplane")) >= fetches + 3, 20)
        warnings = [line for line in e.plugin_log()[log_start:].splitlines()
                    if CLOCK_WARNING in line]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("hostTime", warnings[0])
        self.assertIn("serviceTime", warnings[0])
        self.assertFalse(e.has_key("demo", between))
        self.finish_cleanly(plugin)

    # ---- kill and restart --------------------------------------------------------------------

    def test_killed_plugin_restarted_leaves_no_key_of_sessions_ended_meanwhile(self):
        ended, dropped, kept = e.KeyPair("ended"), e.KeyPair("dropped"), e.KeyPair("kept")
        for sid, key in (("S-ended", ended), ("S-dropped", dropped), ("S-kept", kept)):
            self.grant(sid, key)
        first = self.start("first", after=("signal", "KILL", "wait"))
        e.wait_until("three keys installed", lambda: all(
            e.has_key("demo", k) for k in (ended, dropped, kept)))
        status, lines = first.finish()
        self.assertIn("exit: signal=SIGKILL", lines, first.describe())
        self.assertNotEqual(e.collection_files(), [])

        # While no plugin runs, one session ends and one disappears from the service.
        self.ctl.end_session("S-ended")
        self.ctl.drop_session("S-dropped")
        self.assertTrue(e.has_key("demo", ended) and e.has_key("demo", dropped))

        second = self.start("second")
        e.wait_until("the kept session installed again after the leftover clean-up",
                     lambda: e.has_key("demo", kept) and not e.has_key("demo", ended)
                     and not e.has_key("demo", dropped), 30)
        self.assertEqual(e.ssh_login("demo", dropped)[0], LOGIN_REFUSED)
        self.assertEqual(e.ssh_login("demo", ended)[0], LOGIN_REFUSED)
        self.assertEqual(e.ssh_login("demo", kept), (0, "logged-in-as-demo"))
        self.finish_cleanly(second)
        self.assertEqual(e.authorized_keys("demo"), [])

    # ---- the service failing ----------------------------------------------------------------

    def test_repeated_data_plane_failures_clean_up_then_recover(self):
        key = e.KeyPair("dpfail")
        self.grant("S-dpfail", key)
        plugin = self.start("dpfail")
        e.wait_until("the key installed", lambda: e.has_key("demo", key))
        self.ctl.fail("dataplane", status=500, times=DP_FAILURES_BEFORE_CLEANUP)
        e.wait_until("the clean-up after repeated fetch failures",
                     lambda: not e.has_key("demo", key) and e.collection_files() == [], 30)
        failed = [r for r in self.ctl.requests("dataplane") if r["status"] == 500]
        self.assertGreaterEqual(len(failed), DP_FAILURES_BEFORE_CLEANUP)
        self.ctl.clear_faults()
        e.wait_until("the key installed again", lambda: e.has_key("demo", key), 20)
        self.finish_cleanly(plugin)

    def test_control_plane_outage_is_retried_every_iteration(self):
        key = e.KeyPair("cpfail")
        outage = 3
        self.ctl.fail("controlplane", status=503, times=outage)
        self.grant("S-cpfail", key)
        plugin = self.start("cpfail")
        e.wait_until("the key installed", lambda: e.has_key("demo", key))
        self.wait_reported("S-cpfail", "ACTIVE", timeout=30)
        attempts = self.ctl.requests("controlplane")
        self.assertEqual([r["status"] for r in attempts[:outage + 1]], [503] * outage + [200])
        # One attempt per iteration: each retry follows exactly one more fetch.
        for before, after in zip(attempts, attempts[1:outage + 1]):
            fetches = [r for r in self.ctl.requests("dataplane")
                       if before["seq"] < r["seq"] < after["seq"]]
            self.assertEqual(len(fetches), 1, (before, after))
        self.assertEqual(len(self.ctl.reports()), 1)
        self.finish_cleanly(plugin)

    # ---- leftovers of a run that ended without Stop ------------------------------------------

    def test_start_over_a_leftover_with_one_bad_member_removes_its_keys_and_keeps_it_aside(self):
        ids = ("xrid1.leftover.a", "xrid1.leftover.b", "xrid1.leftover.bad")
        keys = {sid: e.KeyPair(sid) for sid in ids}
        for sid in ids:
            self.grant(sid, keys[sid])
        first = self.start("first", after=("signal", "KILL", "wait"))
        e.wait_until("three keys installed",
                     lambda: all(e.has_key("demo", k) for k in keys.values()))
        status, lines = first.finish()
        self.assertIn("exit: signal=SIGKILL", lines, first.describe())

        # One member of one record gets the wrong type, and the sessions end meanwhile.
        with open(e.MAP_FILE) as f:
            doc = json.load(f)
        doc["existingSessionRecordsMap"]["xrid1.leftover.bad"]["sessionDetails"]["port"] = "22"
        with open(e.MAP_FILE, "w") as f:
            json.dump(doc, f, indent=4)
        for sid in ids:
            self.ctl.drop_session(sid)

        second = self.start("second")
        e.wait_until("the keys of the leftover's records removed",
                     lambda: not any(e.has_key("demo", k) for k in keys.values()), 30)
        aside = [n for n in e.collection_files() if "_leftover_" in n]
        self.assertEqual(len(aside), 1, (e.collection_files(), second.describe()))
        with open(os.path.join(os.path.dirname(e.MAP_FILE), aside[0])) as f:
            self.assertIn('"22"', f.read())
        self.assertIn("may still name installed keys, moved it aside", e.plugin_log())
        for sid in ids:
            self.assertEqual(e.ssh_login("demo", keys[sid])[0], LOGIN_REFUSED, sid)
        # Stop sweeps it again and deletes it: its keys are gone.
        self.finish_cleanly(second)
        self.assertEqual(e.collection_files(), [])

    # ---- Shutdown while Stop is at work -------------------------------------------------------

    def test_shutdown_during_a_stop_then_start_leaves_no_key(self):
        ended, kept = e.KeyPair("ended"), e.KeyPair("kept")
        self.grant("xrid1.shutdown.ended", ended)
        self.grant("xrid1.shutdown.kept", kept)
        # A Stop that would sleep for an hour before its clean-up.
        slow_stop = e.config_with(stopSleep="1h")
        first = self.start("first", config=slow_stop, timeout=20,
                           after=("stop-async", "sleep", "1", "shutdown", "wait"))
        e.wait_until("both keys installed",
                     lambda: e.has_key("demo", ended) and e.has_key("demo", kept))
        status, lines = first.finish()
        self.assertIn("wait: status=0", lines, first.describe())
        self.assertIn("exit: status=0", lines, first.describe())
        self.assertTrue(any(l.startswith("socket after exit: ") and l.endswith(" missing")
                            for l in lines), first.describe())
        # Nothing is lost: the keys are still recorded.
        self.assertIn("sessions.json", e.collection_files())

        self.ctl.end_session("xrid1.shutdown.ended")
        second = self.start("second")
        e.wait_until("the ended key removed and the kept one installed",
                     lambda: e.has_key("demo", kept) and not e.has_key("demo", ended), 30)
        self.finish_cleanly(second)
        self.assertEqual(e.authorized_keys("demo"), [])
        self.assertEqual(e.collection_files(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
