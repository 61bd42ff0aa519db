"""The inside half of bench/deadline.sh, run by tools/e2e/world.sh: grants SESSIONS
sessions whose expiries are spread over one 60 s job interval, then reads the authorized
keys file every 10 ms and prints, per session, how long after its expiry its key was gone.

    python3 bench/deadline_inside.py SESSIONS
"""

import os
import statistics
import sys
import time

REPO = os.environ["VZ_REPO"]
sys.path.insert(0, os.path.join(REPO, "tools", "e2e"))
import e2elib as e  # noqa: E402  (the path is set just above)

INTERVAL_S = 60
FIRST_TTL_S = 15
POLL_S = 0.01


def main():
    count = int(sys.argv[1])
    ctl = e.ctl()
    now_ms = int(time.time() * 1000)
    keys = {}
    expiry = {}
    for i in range(count):
        sid = f"xrid1.bench.deadline.{i}"
        ttl = FIRST_TTL_S + i * INTERVAL_S // count
        keys[sid] = e.KeyPair(sid)
        ctl.add_session(sid, user="demo", port=e.SSHD_PORT, key=keys[sid].public,
                        created_ms=now_ms, ttl=ttl)
        # Expired once the clock is past the start of this second.
        expiry[sid] = now_ms // 1000 + ttl
    plugin = e.Plugin("deadline-bench", config=e.config_with(jobInterval="60s"), timeout=600)
    plugin.wait_started()
    e.wait_until("every key installed",
                 lambda: all(e.has_key("demo", k) for k in keys.values()), 30)
    removed = {}
    deadline = max(expiry.values()) + 2 * INTERVAL_S + 5
    while len(removed) < count and time.time() < deadline:
        lines = e.authorized_keys("demo")
        now = time.time()
        for sid, key in keys.items():
            if sid not in removed and not any(key.public in line for line in lines):
                removed[sid] = now
        time.sleep(POLL_S)
    plugin.kill()
    print(f"binary: {os.environ['VZ_BIN']}/vezevodu; job interval {INTERVAL_S} s")
    late = []
    for sid in keys:
        if sid not in removed:
            print(f"  {sid}: key still installed {deadline - expiry[sid]:.0f} s after expiry")
            continue
        late.append(removed[sid] - expiry[sid])
        print(f"  {sid}: expiry + {late[-1]:.3f} s")
    if late:
        print(f"expiry to removal over {len(late)} sessions: median {statistics.median(late):.3f} s,"
              f" max {max(late):.3f} s")
    return 0 if len(late) == count else 1


if __name__ == "__main__":
    sys.exit(main())
